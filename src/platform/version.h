// platform/version.h: the program's names and version as shown by -V, "system show version", the
// client greeting and fatal-signal lines.
#pragma once

namespace qarvo::platform {

inline constexpr char kProduct[] = "Qarvo";
inline constexpr char kDaemonName[] = "QARVOd";
inline constexpr char kVersion[] = "4.1.1.5";
inline constexpr char kRelease[] = "2011.05.20";

}  // namespace qarvo::platform
