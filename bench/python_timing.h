#pragma once
// The Python side of a side-by-side benchmark: runs a script under Debian's
// /usr/bin/python3 (where the python3-* modules live) with one argument and
// reads the seconds it prints. Negative when Python could not be run.
#include <cstdio>
#include <string>

#include <fmt/format.h>

inline double time_python(const std::string& script, const std::string& argument) {
  // The scripts hold no single quote, so single-quoting them for sh is enough.
  std::string command = fmt::format("/usr/bin/python3 -c '{}' '{}'", script, argument);
  double seconds = -1;
  if (FILE* p = popen(command.c_str(), "r")) {
    if (std::fscanf(p, "%lf", &seconds) != 1) seconds = -1;
    if (pclose(p) != 0) seconds = -1;
  }
  return seconds;
}
