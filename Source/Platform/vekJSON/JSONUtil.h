#pragma once

// Member lookups that report absence or a wrong type by their result, never by an
// exception. A value that is not an object counts as an object without members; the
// first member with the key wins.

#include <string>

#include "JSONArray.h"
#include "JSONObject.h"
#include "JSONValue.h"

// The member's value, or a shared null that must not be changed.
VEKJSON_API const JsonValue& TryGetRef(const JsonValue& value, const std::string& key);
// Deep copies; null when absent (or, for the two GetIf forms, of another type).
VEKJSON_API JsonValue TryGet(const JsonValue& value, const std::string& key);
VEKJSON_API JsonValue GetIfArray(const JsonValue& value, const std::string& key);
VEKJSON_API JsonValue GetIfObject(const JsonValue& value, const std::string& key);
// True when the member exists with the type asked for; out is left alone otherwise.
VEKJSON_API bool TryGet(const JsonValue& value, const std::string& key, std::string& out);
VEKJSON_API bool TryGet(const JsonValue& value, const std::string& key, int& out);
VEKJSON_API bool TryGet(const JsonValue& value, const std::string& key, double& out);
VEKJSON_API bool TryGet(const JsonValue& value, const std::string& key, bool& out);
VEKJSON_API bool TryGet(const JsonValue& value, const std::string& key, const JsonObject** out);
VEKJSON_API bool TryGet(const JsonValue& value, const std::string& key, const JsonArray** out);
