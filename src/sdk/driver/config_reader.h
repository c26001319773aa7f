#pragma once
// Layered configuration: for every key, a flag set on the command line wins over the
// environment variable, which wins over the configuration file, then the built-in default,
// then the default of an unset flag. Keys are matched without regard to letter case. A key is
// looked up in the environment (its whole name upper-cased, dots kept, an empty value counting
// as unset) only when it is known: defaulted, present in the file, or bound to a flag.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "json/codec.h"
#include "json/value.h"
#include "sdk/driver/flags.h"

namespace sdk::driver {

class ConfigReader {
 public:
  using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

  ConfigReader();

  void SetDefault(std::string_view key, json::Value value);
  void SetEnvLookup(EnvLookup lookup) { env_ = std::move(lookup); }
  // Binds `key` to a parsed flag: its value when set on the command line, else its default.
  errors::Error BindFlag(std::string_view key, const FlagSet& flags, const std::string& name);

  // Finds `config` (with the first existing extension of the search list, or none) in `dir`
  // and reads it as YAML whatever its extension.
  errors::Error ReadConfigFile(std::string_view dir);
  // Reads YAML text as the configuration file's content.
  errors::Error ReadConfigText(std::string_view yaml);

  // The value that applies to `key`, or nullopt when no source sets it.
  std::optional<json::Value> Get(std::string_view key) const;
  // Every known key's value as one nested object.
  json::Value AllSettings() const;

  // Decodes every known key into `out`, converting texts to the fields' types.
  template <class T>
  errors::Error Unmarshal(T& out) const {
    return DecodeWeak(AllSettings(), out);
  }
  // Decodes one key; keeps `out` when the key is not set.
  template <class T>
  errors::Error UnmarshalKey(std::string_view key, T& out) const {
    auto v = Get(key);
    if (!v) return errors::Error();
    return DecodeWeak(*v, out);
  }

  // The file that ReadConfigFile took.
  const std::string& config_file() const { return config_file_; }

 private:
  template <class T>
  static errors::Error DecodeWeak(const json::Value& v, T& out) {
    json::DecodeState st(json::DecodeMode::kWeak);
    json::DecodeFrom(v, out, st);
    if (st.failed()) return errors::New(st.Message());
    return errors::Error();
  }

  std::vector<std::string> KnownKeys() const;

  EnvLookup env_;
  std::map<std::string, json::Value> defaults_;  // lower-case dotted keys
  std::map<std::string, json::Value> file_;      // lower-case dotted leaf keys
  std::map<std::string, FlagSet::Flag> flags_;
  std::string config_file_;
};

// Expands $HOME, $NAME and ${NAME} and makes the directory absolute.
std::string ExpandConfigDir(std::string_view dir);

// YAML text to a value: quoted scalars stay texts; plain ones become null, booleans, numbers
// or texts as YAML reads them.
errors::Result<json::Value> ParseYaml(std::string_view text);

}  // namespace sdk::driver
