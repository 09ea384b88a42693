// common/status.h: the three-digit reply code every command and most operations return.
#pragma once

#include <cstdint>

namespace qarvo {

class [[nodiscard]] Status {
 public:
  constexpr Status() noexcept : code_(200) {}
  constexpr explicit Status(int code) noexcept : code_(static_cast<std::int16_t>(code)) {}
  constexpr int code() const noexcept { return code_; }
  // 2xx is success (200, 202 binary reply, 204 menu position changed).
  constexpr bool ok() const noexcept { return code_ / 100 == 2; }
  constexpr int klass() const noexcept { return code_ / 100; }
  friend constexpr bool operator==(Status a, Status b) noexcept { return a.code_ == b.code_; }

 private:
  std::int16_t code_;
};

inline constexpr Status kOk{200};
inline constexpr Status kBinary{202};
inline constexpr Status kMenuChanged{204};
inline constexpr Status kNotDone{300};
inline constexpr Status kRefused{400};
inline constexpr Status kNotFound{404};
inline constexpr Status kFailed{500};
inline constexpr Status kCloseConnection{666};

}  // namespace qarvo
