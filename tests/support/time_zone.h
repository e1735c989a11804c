// Test helper: sets the process's time zone (TZ) for the life of the object
// and restores the previous one afterwards.
#pragma once

#include <cstdlib>
#include <ctime>
#include <string>

namespace qor99::test_support {

class ZoneOverride {
 public:
  explicit ZoneOverride(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old, had_ = true;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneOverride() {
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ZoneOverride(const ZoneOverride&) = delete;
  ZoneOverride& operator=(const ZoneOverride&) = delete;

 private:
  std::string saved_;
  bool had_ = false;
};

}  // namespace qor99::test_support
