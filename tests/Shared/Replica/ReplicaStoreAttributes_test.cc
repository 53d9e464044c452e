/*
 * Tests extended attributes kept per owner id through store().attributes(). Names come back
 * sorted, with "Z" before "a". Values keep every byte, including NUL, and may be empty. Removing
 * an attribute that is not there reports ENODATA. A database failure while reading or removing
 * comes out as SQLiteError, not as an absent attribute.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "tests/Shared/Replica/ReplicaTestSupport.h"

namespace varnel {
namespace {

using testing_support::posixCodeOf;
using testing_support::ReplicaFixture;

TEST_F(ReplicaFixture, ExtendedAttributesPerOwner) {
  // An owner with no attributes gives an empty name list and nullopt, so the ENODATA case below
  // shows what absence looks like to a caller.
  EXPECT_TRUE(store().attributes().extendedAttributeNames("n").empty());
  EXPECT_EQ(store().attributes().extendedAttribute("n", "a"), std::nullopt);
  EXPECT_EQ(posixCodeOf([&] { store().attributes().removeExtendedAttribute("n", "a"); }), ENODATA);

  store().attributes().upsertExtendedAttribute("n", "a", "1");
  store().attributes().upsertExtendedAttribute("n", "Z", "");
  // A second upsert of "a" replaces "1" with two bytes starting with NUL, so the stored value is
  // taken by its length and not as a C string.
  store().attributes().upsertExtendedAttribute("n", "a", std::string("\0\x01", 2));
  // "root:drv_a" is a separate owner; removing "n"'s "a" later leaves its "a" untouched.
  store().attributes().upsertExtendedAttribute("root:drv_a", "a", "root");
  EXPECT_EQ(store().attributes().extendedAttributeNames("n"), (std::vector<std::string>{"Z", "a"}));
  EXPECT_EQ(store().attributes().extendedAttribute("n", "Z"), std::string());
  EXPECT_EQ(store().attributes().extendedAttribute("n", "a"), std::string("\0\x01", 2));
  EXPECT_EQ(store().attributes().extendedAttribute("root:drv_a", "a"), "root");
  // Lookup is case-sensitive: "A" is not "a".
  EXPECT_EQ(store().attributes().extendedAttribute("n", "A"), std::nullopt);

  store().attributes().removeExtendedAttribute("n", "a");
  EXPECT_EQ(posixCodeOf([&] { store().attributes().removeExtendedAttribute("n", "a"); }), ENODATA);
  EXPECT_EQ(store().attributes().extendedAttributeNames("n"), (std::vector<std::string>{"Z"}));
  EXPECT_EQ(store().attributes().extendedAttribute("root:drv_a", "a"), "root");
}

TEST_F(ReplicaFixture, AnUnreadableAttributeIsAnErrorNotAbsent) {
  store().attributes().upsertExtendedAttribute("n", "a", "1");
  // With a step budget of 0, the first step of each query fails, so both calls must throw instead
  // of reporting the attribute as absent.
  failStepsAfter(0);
  EXPECT_THROW(store().attributes().extendedAttribute("n", "a"), SQLiteError);
  EXPECT_THROW(store().attributes().removeExtendedAttribute("n", "a"), SQLiteError);
  stopFailingSteps();
  // The value is still there, so the failed remove deleted nothing.
  EXPECT_EQ(store().attributes().extendedAttribute("n", "a"), "1");
}

}  // namespace
}  // namespace varnel
