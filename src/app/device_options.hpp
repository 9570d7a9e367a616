#pragma once
// The device options: which devices stand behind ports 1 and 2 and how the serial service treats
// them. One parser for them serves every way the program runs (the interactive console and the
// commands), so a new device option is added here once: a field in DeviceOptions, a branch in
// take_device_option, lines in kDeviceUsage and kDeviceHelp, and a cross-check in
// check_device_options when it conflicts with another option.
#include <optional>
#include <string>
#include <string_view>

#include "link/bios_serial.hpp"

namespace okavin {

// argv read one word at a time, for the parsers of the command line.
class ArgReader {
 public:
  ArgReader(int argc, char** argv) : argc_(argc), argv_(argv) {}
  bool done() const { return i_ >= argc_; }
  std::string_view next() { return argv_[i_++]; }
  // The value that follows an option; none when it is missing or empty.
  std::optional<std::string> value() {
    if (i_ >= argc_ || argv_[i_][0] == '\0') return std::nullopt;
    return std::string(argv_[i_++]);
  }

 private:
  int argc_;
  char** argv_;
  int i_ = 1;  // argv[0] is the program
};

struct DeviceOptions {
  PortOptions ports;
  bool demo = false;       // --demo: both ports lead to the built-in simulated bus
  bool com_given = false;  // --com1 or --com2 was given
};

// A value of the command line that is a decimal number from `low` to `high` (digits only, at most
// nine of them), or nothing.
std::optional<long> decimal(const std::optional<std::string>& text, long low, long high);

enum class Taken { no, yes, error };

// Takes `option` (already read from `args`) and its value when it is a device option. No: not a
// device option, nothing read. Error: `error` says what is wrong with it.
Taken take_device_option(std::string_view option, ArgReader& args, DeviceOptions& out,
                         std::string& error);

// The checks across device options, once the whole command line is read; the message when they clash.
std::optional<std::string> check_device_options(const DeviceOptions& options);

// The device options in the usage line (each fragment begins with a blank) and in --help.
extern const char* const kDeviceUsage;
extern const char* const kDeviceHelp;

}  // namespace okavin
