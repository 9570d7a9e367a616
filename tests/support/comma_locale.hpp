#pragma once
// A locale whose decimal point is a comma, for the tests that the program's numbers do not follow the
// user's locale: de_DE.UTF-8 where the machine has it compiled, otherwise made from the system's
// locale sources (Debian's locales package) with localedef into a folder of the test's own, which
// LOCPATH then names for this process and its children. Empty when neither can be had.
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace okavin::test {

inline bool decimal_comma(const char* name) {
  const std::string before = std::setlocale(LC_NUMERIC, nullptr);
  const bool comma = std::setlocale(LC_NUMERIC, name) && std::strcmp(std::localeconv()->decimal_point, ",") == 0;
  std::setlocale(LC_NUMERIC, before.c_str());
  return comma;
}

inline const std::string& comma_locale() {
  static const std::string name = [] {
    const char* wanted = "de_DE.UTF-8";
    if (decimal_comma(wanted)) return std::string(wanted);
    static struct Folder {
      std::filesystem::path path =
          std::filesystem::temp_directory_path() / ("okavin-locale-" + std::to_string(::getpid()));
      ~Folder() { std::filesystem::remove_all(path); }
    } folder;
    std::filesystem::create_directories(folder.path);
    const std::string made = (folder.path / wanted).string();
    // localedef ends with status 1 on mere warnings: whether the locale works is what counts.
    (void)!std::system(("localedef -i de_DE -f UTF-8 " + made + " >/dev/null 2>&1").c_str());
    ::setenv("LOCPATH", folder.path.c_str(), 1);
    return decimal_comma(wanted) ? std::string(wanted) : std::string();
  }();
  return name;
}

}  // namespace okavin::test
