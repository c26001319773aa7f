/*
 * Gathers the version facts a binary reports about itself. The program version and commit are
 * fixed when it is compiled, while the list of libraries is filled at each call, and VersionText
 * lays both out as aligned text.
 */
#include "sdk/driver/build_info.h"

#include <MQTTAsync.h>
#include <amqp.h>
#include <google/protobuf/stubs/common.h>
#include <grpcpp/grpcpp.h>
#include <librdkafka/rdkafkacpp.h>
#include <mosquitto.h>
#include <openssl/crypto.h>

#include <cstring>

#include "build_commit.h"
#include "strfmt/printf.h"

#ifndef MQTT_DRIVER_VERSION
#define MQTT_DRIVER_VERSION "unknown"
#endif

namespace sdk::driver {

const char* ProgramVersion() {
  return MQTT_DRIVER_VERSION;
}

const char* BuildCommit() {
  return MQTT_DRIVER_COMMIT;
}

namespace {

std::string PahoVersion() {
  for (const MQTTAsync_nameValue* nv = MQTTAsync_getVersionInfo(); nv != nullptr && nv->name;
       ++nv) {
    // Paho ends its list with an entry whose name is null, so the loop needs no length.
    if (std::strcmp(nv->name, "Version") == 0 && nv->value != nullptr) return nv->value;
  }
  return "unknown";
}

}  // namespace

std::vector<std::pair<std::string, std::string>> LibraryVersions() {
  int major = 0;
  int minor = 0;
  int revision = 0;
  mosquitto_lib_version(&major, &minor, &revision);
  // The protobuf number comes from a header macro, so it is the version compiled against; the
  // other entries ask the library itself.
  return {
      {"gRPC", ::grpc::Version()},
      {"protobuf", google::protobuf::internal::VersionString(GOOGLE_PROTOBUF_VERSION)},
      {"libmosquitto", strfmt::Sprintf("%d.%d.%d", major, minor, revision)},
      {"Paho MQTT C", PahoVersion()},
      {"librdkafka", RdKafka::version_str()},
      {"rabbitmq-c", amqp_version()},
      {"OpenSSL", OpenSSL_version(OPENSSL_VERSION)},
  };
}

std::string VersionText(const std::string& program,
                        const std::vector<std::pair<std::string, std::string>>& components) {
  std::string out =
      strfmt::Sprintf("%s %s (commit %s)\n", program, ProgramVersion(), BuildCommit());
  size_t width = 0;
  for (const auto& [name, version] : components) width = std::max(width, name.size());
  for (const auto& [name, version] : components) {
    // Pads so that versions line up: with a longest name of 12, a name of 4 gets 9 spaces after
    // its colon and the longest gets 1.
    out.append("  ").append(name).append(":").append(width - name.size() + 1, ' ');
    out.append(version).append("\n");
  }
  return out;
}

}  // namespace sdk::driver
