// JSON request lines through the parser; a parsed request must carry a non-zero id.
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/json_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qarvo::cli;
  std::string_view line(reinterpret_cast<const char*>(data), size);
  JsonRequest req;
  std::string error;
  qarvo::Status st = parse_json_request(line, req, error);
  if (st.code() == 200 && (req.id == 0 || !error.empty())) __builtin_trap();
  if (st.code() != 200 && (error.empty() || error.back() != '\n')) __builtin_trap();
  return 0;
}
