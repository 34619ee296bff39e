// The truth rule of the JSON the program reads.

#include "foundation/json_truth.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

namespace {

TEST(JsonTruth, FalseOnlyForFalseNullZeroAndEmptyValues)
{
    // Scalars too: each text is read as the one element of an array.
    const auto json = [](const char *text) {
        const QJsonDocument doc = QJsonDocument::fromJson(QByteArray("[") + text + QByteArray("]"));
        EXPECT_TRUE(doc.isArray()) << text;
        return doc.array().at(0);
    };
    for (const char *falsy : {"false", "null", "0", "0.0", "-0.0", "\"\"", "[]", "{}"}) {
        EXPECT_FALSE(km::json_is_true(json(falsy))) << falsy;
    }
    EXPECT_FALSE(km::json_is_true(QJsonValue(QJsonValue::Undefined)));
    for (const char *truthy :
         {"true", "1", "-1", "0.5", "\"false\"", "\"0\"", "\" \"", "[0]", "{\"a\": 0}"}) {
        EXPECT_TRUE(km::json_is_true(json(truthy))) << truthy;
    }
}

} // namespace
