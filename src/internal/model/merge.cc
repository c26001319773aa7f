/*
 * Folds settings from the instance into a table and from the table into its devices; a value
 * already set at the lower level wins. instanceConfigDefaultVault fills the gaps of the instance,
 * mergeInstAndTableConfig copies instance values into the blanks of a table, and mergeConfig hands
 * the table's tags and commands to its devices. Blank means absent, empty or only Unicode white
 * space, as TrimSpace decides. Both merges work on a copy and leave their inputs unchanged.
 */
#include "internal/model/merge.h"

#include <set>

#include "logger/context_values.h"
#include "logger/logger.h"

namespace internal::model {
namespace {

// Decodes one UTF-8 code point at `i`; invalid bytes read as themselves and are never space.
char32_t DecodeAt(std::string_view s, size_t i, size_t* len) {
  const auto c = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) { return i + k < s.size() && (s[i + k] & 0xC0) == 0x80; };
  if (c < 0x80) {
    *len = 1;
    return c;
  }
  // U+0085 arrives as C2 85: (0x02 << 6) | 0x05 gives 0x85, which IsSpace knows.
  if ((c & 0xE0) == 0xC0 && cont(1)) {
    *len = 2;
    return ((c & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
  }
  if ((c & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    *len = 3;
    return ((c & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
  }
  *len = 1;
  // Four-byte sequences end here too, one byte at a time. No white space lies above U+FFFF, so
  // "not space" is all the caller needs.
  return 0xFFFD;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Every item of `first`, then each item of `second` whose key is not yet taken.
template <class T, class Key>
std::vector<T> MergeByKey(const std::vector<T>& first, const std::vector<T>& second, Key key) {
  // With nothing in `first`, `second` is returned whole, repeated keys included.
  if (first.empty()) return second;
  std::vector<T> out = first;
  std::set<std::string> taken;
  for (const auto& t : first) taken.insert(key(t));
  for (const auto& t : second) {
    // insert reports whether the key was new, so {a, b} and {b, c, c} give {a, b, c}.
    if (taken.insert(key(t)).second) out.push_back(t);
  }
  return out;
}

const auto kTagKey = [](const Tag& t) { return t.ID; };
const auto kCommandKey = [](const TableCommand& c) { return c.Name; };

void TakeIfBlank(std::string& table, const std::string& instance) {
  if (isEmptyString(table)) table = std::string(TrimSpace(instance));
}

void TakeIfBlank(std::optional<std::string>& table, const std::optional<std::string>& instance) {
  // Afterwards the table's value is present, though perhaps empty. A value the table already had
  // is kept untrimmed.
  if (isEmptyString(table)) table = std::string(TrimSpace(instance.value_or("")));
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t len = 1;
    if (!IsSpace(DecodeAt(s, begin, &len))) break;
    begin += len;
  }
  size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    size_t start = end - 1;
    while (start > begin && (s[start] & 0xC0) == 0x80 && end - start < 4) --start;
    size_t len = 1;
    char32_t r = DecodeAt(s, start, &len);
    // A stray continuation byte after a space makes `start` land on the space with len 1, short of
    // `end`. Trimming stops there, so the stray byte is kept.
    if (start + len != end || !IsSpace(r)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

bool isEmptyString(const std::string& text) {
  return TrimSpace(text).empty();
}

bool isEmptyString(const std::optional<std::string>& text) {
  return !text || isEmptyString(*text);
}

void instanceConfigDefaultVault(InstanceConfig& config) {
  Settings& s = config.Device.Settings;
  if (!s.UseNodeTopic) s.UseNodeTopic = false;
  if (!s.Qos) s.Qos = 0.0;
  if (isEmptyString(s.Ssl)) s.Ssl = "false";
  for (auto* text : {&s.CertType, &s.ClientKeyFile, &s.ClientCertFile, &s.CaFile}) {
    if (isEmptyString(*text)) *text = std::string();
  }
  // Becomes MqttTls::verify, so the broker's certificate is verified unless the settings turn it
  // off.
  if (!s.SslSecure) s.SslSecure = true;
}

Table mergeInstAndTableConfig(const logger::Context& ctx, const InstanceConfig& config,
                              const Table& table) {
  Table out = table;
  const Settings& inst = config.Device.Settings;
  Settings& s = out.Device.Settings;
  TakeIfBlank(s.Server, inst.Server);
  TakeIfBlank(s.Username, inst.Username);
  TakeIfBlank(s.Password, inst.Password);
  if (!s.UseNodeTopic) s.UseNodeTopic = inst.UseNodeTopic;
  TakeIfBlank(s.Topic, inst.Topic);
  // An explicit 0 in the table counts as set and is not replaced by the instance's QoS.
  if (!s.Qos) s.Qos = inst.Qos.value_or(0.0);
  TakeIfBlank(s.ClientID, inst.ClientID);
  TakeIfBlank(s.Javascript, inst.Javascript);
  if (s.Javascript.empty()) {
    logger::WithContext(logger::NewTableContext(ctx, table.Id))
        .Warnf("设备表=%s未配置脚本,使用默认脚本", table.Id);
    s.Javascript = DefaultScript();
  }
  TakeIfBlank(s.Ssl, inst.Ssl);
  TakeIfBlank(s.CertType, inst.CertType);
  TakeIfBlank(s.ClientKeyFile, inst.ClientKeyFile);
  TakeIfBlank(s.ClientCertFile, inst.ClientCertFile);
  TakeIfBlank(s.CaFile, inst.CaFile);
  if (!s.SslSecure) s.SslSecure = inst.SslSecure;
  if (!s.ProtocolVersion) s.ProtocolVersion = inst.ProtocolVersion;
  if (!s.PersistentSession) s.PersistentSession = inst.PersistentSession;
  if (!s.SessionExpiry) s.SessionExpiry = inst.SessionExpiry;
  const Config& idev = config.Device;
  // Only a shortcut: merging two empty lists would give the table's own lists again.
  if (!idev.Tags.empty() || !idev.Commands.empty()) {
    out.Device.Tags = MergeByKey(table.Device.Tags, idev.Tags, kTagKey);
    out.Device.Commands = MergeByKey(table.Device.Commands, idev.Commands, kCommandKey);
  }
  return out;
}

Table mergeConfig(const Table& table) {
  // Without devices, or without a tag or command to hand down, the record is returned as it came,
  // device ids and topics included.
  if (table.Devices.empty() || (table.Device.Tags.empty() && table.Device.Commands.empty())) {
    return table;
  }
  Table out = table;
  for (auto& d : out.Devices) {
    // The device's list comes first, so its own tag wins over a table tag with the same ID. If the
    // instance was merged into the table before, its tags come down here too.
    d.Config.Tags = MergeByKey(d.Config.Tags, table.Device.Tags, kTagKey);
    d.Config.Commands = MergeByKey(d.Config.Commands, table.Device.Commands, kCommandKey);
    if (isEmptyString(d.Config.Settings.CustomId)) d.Config.Settings.CustomId = d.Id;
    d.Config.Settings.Topic = std::string(TrimSpace(d.Config.Settings.Topic));
    d.TableId = table.Id;
    d.ModelId = table.Id;
    d.ProjectId = table.ProjectId;
  }
  return out;
}

}  // namespace internal::model
