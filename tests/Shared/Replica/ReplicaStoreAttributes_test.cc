#include <gtest/gtest.h>

#include <cerrno>

#include "tests/Shared/Replica/ReplicaTestSupport.h"

namespace varnel {
namespace {

using testing_support::posixCodeOf;
using testing_support::ReplicaFixture;

TEST_F(ReplicaFixture, ExtendedAttributesPerOwner) {
  EXPECT_TRUE(store().extendedAttributeNames("n").empty());
  EXPECT_EQ(store().extendedAttribute("n", "a"), std::nullopt);
  EXPECT_EQ(posixCodeOf([&] { store().removeExtendedAttribute("n", "a"); }), ENODATA);

  store().upsertExtendedAttribute("n", "a", "1");
  store().upsertExtendedAttribute("n", "Z", "");
  store().upsertExtendedAttribute("n", "a", std::string("\0\x01", 2));
  store().upsertExtendedAttribute("root:drv_a", "a", "root");
  EXPECT_EQ(store().extendedAttributeNames("n"), (std::vector<std::string>{"Z", "a"}));
  EXPECT_EQ(store().extendedAttribute("n", "Z"), std::string());
  EXPECT_EQ(store().extendedAttribute("n", "a"), std::string("\0\x01", 2));
  EXPECT_EQ(store().extendedAttribute("root:drv_a", "a"), "root");
  EXPECT_EQ(store().extendedAttribute("n", "A"), std::nullopt);

  store().removeExtendedAttribute("n", "a");
  EXPECT_EQ(posixCodeOf([&] { store().removeExtendedAttribute("n", "a"); }), ENODATA);
  EXPECT_EQ(store().extendedAttributeNames("n"), (std::vector<std::string>{"Z"}));
  EXPECT_EQ(store().extendedAttribute("root:drv_a", "a"), "root");
}

TEST_F(ReplicaFixture, AnUnreadableAttributeIsAnErrorNotAbsent) {
  store().upsertExtendedAttribute("n", "a", "1");
  failStepsAfter(0);
  EXPECT_THROW(store().extendedAttribute("n", "a"), SQLiteError);
  EXPECT_THROW(store().removeExtendedAttribute("n", "a"), SQLiteError);
  stopFailingSteps();
  EXPECT_EQ(store().extendedAttribute("n", "a"), "1");
}

}  // namespace
}  // namespace varnel
