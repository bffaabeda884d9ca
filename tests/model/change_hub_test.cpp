/*
 * Tests ChangeHub. Each notify raises a revision counter and calls the subscribers in the order
 * they subscribed. subscribe returns a unique_ptr handle, and resetting it ends that subscription.
 * The tests also cover changing subscriptions during a notification, a handle that outlives its
 * hub, and propertyName giving every ModelProperty a distinct, non-empty name.
 */
#include "model/change_hub.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace kestrune {
namespace {

TEST(ChangeHub, EveryNotificationRaisesTheRevisionAndReachesEverySubscriberInOrder) {
  auto hub = ChangeHub::make();
  std::vector<std::string> log;
  auto first = hub->subscribe([&](ModelProperty p) { log.push_back("a:" + std::string(propertyName(p))); });
  auto second = hub->subscribe([&](ModelProperty p) { log.push_back("b:" + std::string(propertyName(p))); });

  hub->notify(ModelProperty::searchText);
  hub->notify(ModelProperty::searchText);
  // The revision counts every notify, including a repeat of the same property.
  EXPECT_EQ(hub->revision(), 2U);
  EXPECT_EQ(log, (std::vector<std::string>{"a:searchText", "b:searchText", "a:searchText", "b:searchText"}));

  first.reset();
  hub->notify(ModelProperty::stage);
  EXPECT_EQ(log.back(), "b:stage");
  EXPECT_EQ(log.size(), 5U);
  EXPECT_EQ(hub->revision(), 3U);
}

TEST(ChangeHub, ObserversMayUnsubscribeOthersAndSubscribeNewOnesWhileNotified) {
  auto hub = ChangeHub::make();
  std::vector<std::string> log;
  std::unique_ptr<ChangeHub::Subscription> second;
  std::unique_ptr<ChangeHub::Subscription> late;
  auto first = hub->subscribe([&](ModelProperty) {
    log.push_back("first");
    // second subscribed after first, so it is reset before its turn in the same round comes.
    second.reset();  // must not be called in this round any more
    if (!late) late = hub->subscribe([&](ModelProperty) { log.push_back("late"); });
  });
  second = hub->subscribe([&](ModelProperty) { log.push_back("second"); });

  hub->notify(ModelProperty::files);
  // A subscriber added during a round is not called in that round; it is first called at the next
  // notify.
  EXPECT_EQ(log, std::vector<std::string>{"first"}) << "the late one waits for the next change";
  hub->notify(ModelProperty::files);
  EXPECT_EQ(log, (std::vector<std::string>{"first", "first", "late"}));
}

TEST(ChangeHub, ASubscriptionMayOutliveItsHub) {
  auto hub = ChangeHub::make();
  auto subscription = hub->subscribe([](ModelProperty) {});
  hub.reset();
  // The handle is released after the hub is gone; the test passes if this does not crash.
  subscription.reset();  // nothing to unsubscribe from; must not touch the gone hub
  SUCCEED();
}

TEST(ChangeHub, EveryPropertyHasItsOwnName) {
  std::set<std::string_view> names;
  // Casts each value from 0 to kModelPropertyCount - 1. The set ends with kModelPropertyCount
  // names only if no two properties share a name.
  for (std::size_t i = 0; i < kModelPropertyCount; ++i) {
    const auto name = propertyName(static_cast<ModelProperty>(i));
    EXPECT_FALSE(name.empty());
    names.insert(name);
  }
  EXPECT_EQ(names.size(), kModelPropertyCount);
  EXPECT_EQ(propertyName(ModelProperty::isUpdateInstallationReserved), "isUpdateInstallationReserved");
  EXPECT_EQ(propertyName(ModelProperty::selectedDiskID), "selectedDiskID");
  EXPECT_EQ(propertyName(ModelProperty::organizeMode), "organizeMode");
}

}  // namespace
}  // namespace kestrune
