#pragma once
// What a binary is: its version, the commit it was built from, and the libraries it runs with
// (their run-time versions where a library can tell, so a package upgrade shows).

#include <string>
#include <utility>
#include <vector>

namespace sdk::driver {

// The program's version (the VERSION file at build time).
const char* ProgramVersion();
// The commit of the tree it was built from, "-dirty" when the tree had changes.
const char* BuildCommit();

// Name and version of each library of the framework: gRPC, protobuf, the MQTT libraries,
// librdkafka, rabbitmq-c, OpenSSL.
std::vector<std::pair<std::string, std::string>> LibraryVersions();

// The --version text: "<program> <version> (commit <c>)" and one line per component.
std::string VersionText(const std::string& program,
                        const std::vector<std::pair<std::string, std::string>>& components);

}  // namespace sdk::driver
