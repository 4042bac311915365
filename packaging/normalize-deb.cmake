# Run by CPack once it has made the package: the members of the .deb's ar archive take mode
# 0644, as dpkg-deb gives them, instead of what the builder's umask left on CPack's files, so
# that the package is the same bytes under any umask. Each member's header is 60 bytes: its
# mode, 8 characters, from byte 40; its size, in decimal, from byte 48.
set(mode ${CPACK_TOPLEVEL_DIRECTORY}/ar-member-mode)
file(WRITE ${mode} "100644  ")
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  file(SIZE ${package} size)
  set(offset 8)  # past "!<arch>\n"
  while(offset LESS size)
    file(READ ${package} header OFFSET ${offset} LIMIT 60)
    string(SUBSTRING "${header}" 48 10 memberSize)
    string(STRIP "${memberSize}" memberSize)
    math(EXPR modeAt "${offset} + 40")
    execute_process(COMMAND dd of=${package} bs=1 seek=${modeAt} count=8 conv=notrunc status=none
                    INPUT_FILE ${mode} RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "cannot set the mode of a member of ${package}")
    endif()
    # Members start on even bytes.
    math(EXPR offset "${offset} + 60 + ${memberSize} + ${memberSize} % 2")
  endwhile()
endforeach()
