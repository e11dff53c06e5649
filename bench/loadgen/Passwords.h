#pragma once

// The scenario "passwords" of loadgen: what digest authentication costs the
// server, against the same server without passwords in the same run.
//   plain          one number re-registering, on a server without passwords
//   challenge      REGISTERs without credentials on a server with one
//                  password: every one answered 401
//   authenticated  refreshes with credentials on that server: one nonce,
//                  cached, with a rising nonce count, every one answered 200
//   memory         REGISTERs from fresh numbers, then INVITEs with fresh
//                  Call-IDs, without credentials (401, 407): the resident
//                  memory before and after each, which a server that keeps
//                  nothing per challenge leaves flat
// Each flood runs on its own server process, with the same window and the
// same loop, so that the CPU per request compares.

#include "Options.h"
#include "Report.h"

#include <string>
#include <vector>

namespace loadgen {

bool passwordsScenario(const Options& o, Report& report);

// Gives each of numbers the password in the registry file (made when it is
// not there), by the server's own --add-user; false when one failed.
bool addPasswords(const std::string& server, const std::string& file, const std::vector<std::string>& numbers,
                  const std::string& password);

}  // namespace loadgen
