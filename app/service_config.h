// A recorder's configuration file, /etc/lumarectix/NAME.conf for the service instance NAME:
// one "key = value" a line, '#' starts a comment line, blank lines are ignored.
//
//   driver = TEXT           capture driver whose description contains TEXT
//   device = /dev/videoN    the V4L2 device (instead of driver)
//   audio-device = NAME     ALSA capture device
//   folder = DIR            recording folder
//   file-length = N | Ns    minutes (or seconds) per file
//   bitrate = 256|512|1024  video kbps
//   audio = DESCRIPTION     audio format
//   video-codec = NAME      video codec (as --video-codec)
//   key-frames = N
//   corner = 0..3
//   transparency = 0..100
//   keep-days = N
//   metrics = ADDRESS       serve Prometheus metrics (PORT, HOST:PORT, [V6]:PORT)
//   reconnect = yes|no      keep trying when the device goes (default yes)
//   signal = OPTIONS, clock-speed = K   test signal faults and the fast clock, for tests
//
// A value is only ever the value of its option: the file cannot name a program, add an option
// or reach anything but what its keys mean. Values are checked as the command line's are.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace lx {

// The options that the file's text stands for, in the command line's form ("--folder", DIR,
// ...). nullopt on an unknown key, a key given twice, a line without '=' or driver and device
// together; *error names the line.
std::optional<std::vector<std::string>> ConfigToArguments(const std::string& text,
                                                          std::string* error);

// Replaces "--config FILE" in args by the file's options, placed first so that the rest of the
// command line overrides them. nullopt when the file cannot be read or is malformed.
std::optional<std::vector<std::string>> ExpandConfigArgument(const std::vector<std::string>& args,
                                                             std::string* error);

}  // namespace lx
