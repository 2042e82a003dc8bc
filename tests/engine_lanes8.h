// The AVX-512 engine's 8-lane shape, built without AVX-512 for the tests.
#pragma once

#include "cipher/context.h"

namespace kavex::testing {

extern const Engine lanes8;

}  // namespace kavex::testing
