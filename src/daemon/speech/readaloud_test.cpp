#include "daemon/speech/readaloud.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "base/eventually_testing.h"
#include "daemon/core/hub.h"

namespace pellora::daemon {
namespace {

// A reading's watcher waits for the app's connection to close. The daemon
// (and its readings) can go first: the watcher must not wake afterwards and
// lock the freed tables when the connection closes later.
TEST(ReadingsTest, AConnectionClosingAfterTheReadingsAreGoneTouchesNothing) {
  auto app = std::make_shared<hubClient>(nullptr);
  auto table = std::make_unique<readings>();
  const base::Context reading = table->start(app, "r1");
  table.reset();
  EXPECT_TRUE(reading.Done()) << "a reading ends with its table";
  app->close();
  // Time for a watcher left running to wake and touch the freed table,
  // which the sanitizers would report.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

TEST(ReadingsTest, AClosedConnectionStopsItsReading) {
  auto app = std::make_shared<hubClient>(nullptr);
  readings table;
  const base::Context reading = table.start(app, "r1");
  EXPECT_FALSE(reading.Done());
  app->close();
  EXPECT_TRUE(base::Eventually([&] { return reading.Done(); }));
}

}  // namespace
}  // namespace pellora::daemon
