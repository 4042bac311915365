#pragma once

#include "buffer.h"
#include "failure.h"

// Returns the answer's bytes: every line of the code list `upcs` followed by its check digit
// and a line feed, in order. Fails with CheckDigit's failure at the first bad line. Consumes
// `upcs`, whose memory is handed over to the answer as the answer grows.
Result<Buffer> ExtendCodes(Buffer upcs);
