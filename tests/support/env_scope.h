#pragma once

// Environment variables set (or unset) for a scope and put back as they were at its end.

#include <QByteArray>

#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

namespace km::test {

class ScopedEnvironment
{
public:
    // Each pair: a name and its value for the scope, or nothing to unset it.
    ScopedEnvironment(
        std::initializer_list<std::pair<const char *, std::optional<QByteArray>>> vars)
    {
        for (const auto &[name, value] : vars) {
            std::optional<QByteArray> old;
            if (qEnvironmentVariableIsSet(name)) {
                old = qgetenv(name);
            }
            saved_.emplace_back(name, old);
            set(name, value);
        }
    }
    ~ScopedEnvironment()
    {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            set(it->first, it->second);
        }
    }
    ScopedEnvironment(const ScopedEnvironment &) = delete;
    ScopedEnvironment &operator=(const ScopedEnvironment &) = delete;

private:
    static void set(const char *name, const std::optional<QByteArray> &value)
    {
        if (value) {
            qputenv(name, *value);
        } else {
            qunsetenv(name);
        }
    }
    std::vector<std::pair<const char *, std::optional<QByteArray>>> saved_;
};

} // namespace km::test
