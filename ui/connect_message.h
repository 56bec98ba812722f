// What the operator is told when the capture driver cannot be connected at start-up: the
// fixed text first, then what was looked for, the devices that are there, the reason, and how
// to choose another driver.
#pragma once

#include <QString>
#include <string>
#include <vector>

namespace lx::ui {

// fixedText: the start-up failure's own text. match: the part of the description looked for.
// found: the descriptions of the drivers present. reason: why the connection failed.
QString ConnectFailureMessage(const char* fixedText, const std::string& match,
                              const std::vector<std::string>& found, const std::string& reason);

}  // namespace lx::ui
