/*
 * Parses the sidecar's command line against a fixed table that pairs each option name with a
 * pointer to the Options member it fills, so one table drives both name lookup and the usage text.
 * ParseOptions walks the arguments, finds each name in that table and stores its value through the
 * member pointer. Help and errors come back in a ParseOutcome carrying the usage text, not
 * printed. folderNameFromPath turns the shared-folder path into the name it is registered under.
 */
#include "sidecar/options.h"

#include <fmt/format.h>

#include "base/lexpath.h"
#include "base/strings.h"

namespace sidecar {

namespace {

// One row of the option table; field points at a string member of Options and is applied with .*
// to read a default or store a parsed value.
struct OptionDef {
  const char* name;
  std::string Options::*field;
  const char* help;
};

// Sorted by name: the usage lists them in this order.
const OptionDef kOptions[] = {
    {"log-dir", &Options::logDir, "log directory (default: ~/.tavro/logs)"},
    {"shared-folder", &Options::sharedFolder, "path to the shared folder"},
    {"ws", &Options::ws, "websocket server url"},
};

// A linear search over the few rows; nullptr for an unknown name, which ParseOptions then checks
// against help and h.
const OptionDef* findOption(std::string_view name) {
  for (const auto& o : kOptions) {
    if (name == o.name) return &o;
  }
  return nullptr;
}

// Every error outcome ends with the full usage text, so the caller can print message as it is.
ParseOutcome failure(std::string complaint, std::string_view program) {
  ParseOutcome out;
  out.kind = ParseOutcome::Kind::kError;
  out.message = std::move(complaint) + "\n" + Usage(program);
  return out;
}

}  // namespace

std::string Usage(std::string_view program) {
  const Options defaults;
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const auto& o : kOptions) {
    out += fmt::format("  -{} string\n    \t{}", o.name, o.help);
    // A default-constructed Options supplies the defaults: only ws has one, so the other rows get
    // no default suffix.
    const std::string& def = defaults.*(o.field);
    if (!def.empty()) out += fmt::format(" (default {})", base::Quote(def));
    out += "\n";
  }
  return out;
}

ParseOutcome ParseOptions(const std::vector<std::string>& args, std::string_view program) {
  ParseOutcome out;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option (or a lone "-")
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options
    }
    std::string_view name = arg.substr(dashes);
    // Rejects names that start with a dash or "=", such as "---x" (name "-x") or "-=v".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failure(fmt::format("bad flag syntax: {}", arg), program);
    }
    bool hasValue = false;
    std::string_view value;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const OptionDef* def = findOption(name);
    if (def == nullptr) {
      // help and h are recognised only because no row defines them, and they end parsing at once.
      if (name == "help" || name == "h") {
        out.kind = ParseOutcome::Kind::kHelp;
        out.message = Usage(program);
        return out;
      }
      return failure(fmt::format("flag provided but not defined: -{}", name), program);
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        return failure(fmt::format("flag needs an argument: -{}", name), program);
      }
      // The next argument is taken even if it starts with a dash: "-ws -x" sets ws to "-x".
      value = args[++i];
    }
    // A repeated option overwrites the earlier value, so the last one wins.
    out.options.*(def->field) = std::string(value);
  }
  return out;
}

std::string folderNameFromPath(std::string_view path) {
  std::string_view trimmed = base::TrimSpace(path);
  if (trimmed.empty()) return "";
  std::string base = base::BasePath(base::CleanPath(trimmed));
  if (base == "." || base == "/") return "root";
  return base;
}

}  // namespace sidecar
