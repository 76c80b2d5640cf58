/*
 * Fills one cloud step by step to check how the output path is chosen, so the order of assignments
 * matters.
 */
#include <QDir>

#include <gtest/gtest.h>

#include "scene/ground_classified_path.h"

using namespace tarvik;

TEST(GroundClassifiedPath, SitsBesideTheFirstSourceOrInTheHomeFolder)
{
    // Only the last suffix goes: block.a.laz keeps "block.a". A set primary_path outranks
    // source_paths, and .las still becomes .laz.
    PointCloud cloud;
    EXPECT_EQ(tarvikGroundClassifiedPath(cloud), QDir::homePath() + "/Tarvik_ground_classified.laz");
    cloud.source_paths = {"/data/site/block.a.laz", "/data/other.laz"};
    EXPECT_EQ(tarvikGroundClassifiedPath(cloud), "/data/site/block.a_ground_classified.laz");
    cloud.primary_path = "/data/first.las";
    EXPECT_EQ(tarvikGroundClassifiedPath(cloud), "/data/first_ground_classified.laz");
}
