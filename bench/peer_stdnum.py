"""What a user would write instead: read the list named on standard input, append each
code's check digit with python-stdnum, and write answer.txt."""
import sys

from stdnum import ean

name = sys.stdin.readline().strip()
with open(name, newline="") as codes, open("answer.txt", "w", newline="") as answer:
    for line in codes:
        code = line.rstrip("\r\n")
        answer.write(code + ean.calc_check_digit(code) + "\n")
