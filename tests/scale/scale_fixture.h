// The shared servers of the scale-out suite, and the settings of a bucket on the S3 test server.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "storage/storage_fixture.h"
#include "support/shared_servers.h"

// The settings of a bucket of the S3 test server at `endpoint` ("host:port").
inline std::map<std::string, std::string> bucketSettings(const std::string& endpoint,
                                                         const std::string& bucket) {
    return {{"S3_PROVIDER", "minio"},
            {"S3_ENDPOINT", "http://" + endpoint},
            {"S3_BUCKET", bucket},
            {"S3_ACCESS_KEY", storage_test::kAccessKey},
            {"S3_SECRET_KEY", storage_test::kSecretKey},
            {"S3_PATH_STYLE", "true"}};
}
