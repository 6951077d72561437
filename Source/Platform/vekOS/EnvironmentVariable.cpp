/*
 * Hands each call of the platform-neutral class to its Linux counterpart with arguments and result
 * unchanged, so the checks on names, values and scopes are found in EnvironmentVariableImpl and
 * callers need no Linux header.
 */
#include "EnvironmentVariable.h"

#include "Linux/EnvironmentVariable_Linux.h"

bool EnvironmentVariable::ExistsA(const std::string& name)
{
    return EnvironmentVariableImpl::ExistsA(name);
}

bool EnvironmentVariable::GetStringA(const std::string& name, std::string* value)
{
    return EnvironmentVariableImpl::GetStringA(name, value);
}

bool EnvironmentVariable::SetStringA(const std::string& name, const std::string& value, bool create)
{
    return EnvironmentVariableImpl::SetStringA(name, value, create);
}

// The type of the third argument picks the overload. A Scope enumerator arrives here, while a
// plain integer such as 1 converts to bool, selects the create form above and so does not touch
// the file.
bool EnvironmentVariable::SetStringA(const std::string& name, const std::string& value, Scope scope)
{
    return EnvironmentVariableImpl::SetStringA(name, value, scope);
}

bool EnvironmentVariable::SetArrayA(const std::string& name, const std::vector<std::string>& values, bool create)
{
    return EnvironmentVariableImpl::SetArrayA(name, values, create);
}

bool EnvironmentVariable::GetArrayA(const std::string& name, std::vector<std::string>* values)
{
    return EnvironmentVariableImpl::GetArrayA(name, values);
}

bool EnvironmentVariable::DeleteA(const std::string& name)
{
    return EnvironmentVariableImpl::DeleteA(name);
}

// The caller's text stays as it is; the expansion is made on a copy.
std::string EnvironmentVariable::ExpandEnvironmentStrings(const std::string& text)
{
    return EnvironmentVariableImpl::ExpandEnvironmentStrings(text);
}

// The wide forms have no store of their own: names and values are converted to UTF-8, so a
// variable set through SetStringA is found here too.
bool EnvironmentVariable::ExistsW(const std::wstring& name)
{
    return EnvironmentVariableImpl::ExistsW(name);
}

bool EnvironmentVariable::GetStringW(const std::wstring& name, std::wstring* value)
{
    return EnvironmentVariableImpl::GetStringW(name, value);
}

bool EnvironmentVariable::SetStringW(const std::wstring& name, const std::wstring& value, bool create)
{
    return EnvironmentVariableImpl::SetStringW(name, value, create);
}

bool EnvironmentVariable::SetArrayW(const std::wstring& name, const std::vector<std::wstring>& values, bool create)
{
    return EnvironmentVariableImpl::SetArrayW(name, values, create);
}

bool EnvironmentVariable::GetArrayW(const std::wstring& name, std::vector<std::wstring>* values)
{
    return EnvironmentVariableImpl::GetArrayW(name, values);
}

bool EnvironmentVariable::DeleteW(const std::wstring& name)
{
    return EnvironmentVariableImpl::DeleteW(name);
}
