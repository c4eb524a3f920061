// The stream that receives the usage text and every message.
#include "yrk_keygen.h"

FILE *diag_stream = nullptr;
