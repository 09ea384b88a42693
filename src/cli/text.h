// cli/text.h: the interpreter's names for the shared case-insensitive text helpers.
#pragma once

#include "common/text.h"

namespace qarvo::cli {

using qarvo::ascii_lower;
using qarvo::iends_with;
using qarvo::iequals;
using qarvo::istarts_with;

}  // namespace qarvo::cli
