// cli/json_request.h: JSON mode. After "set jsonmode on" every client line is a request
// {"id": <n>, "cmd": ["<line>", ...], "opts": ...}; the commands run in order and the reply is one
// JSON document with each command's output as an array of strings and its code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace qarvo::cli {

class Context;

struct JsonRequest {
  std::vector<std::string> commands;
  std::uint64_t id = 0;
};

// Parses one request line. 200, or 500 with the error text (ending in a line end) in error.
Status parse_json_request(std::string_view line, JsonRequest& req, std::string& error);

// Parses and runs one request; the reply document is the context's output. Returns the code
// the document reports.
Status run_json_request(Context& ctx, std::string_view line);

}  // namespace qarvo::cli
