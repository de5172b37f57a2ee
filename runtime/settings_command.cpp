#include "runtime/settings_command.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

#include "server/auth/provider_row.hpp"
#include "storage/settings_manager.hpp"

namespace server {
namespace {

constexpr std::size_t kMaxSecretBytes = 64 * 1024;

constexpr std::string_view kUsage =
    "usage: tarko-server settings --db PATH <command>\n"
    "  list\n"
    "  set-app APPID [--auth-mode 0|1|2] [--uid-mode 0|1|2] [--uid-prefix TEXT]\n"
    "          [--max-peers N] [--max-peers-per-game N] [--max-game-count N]\n"
    "          [--find-friends on|off] [--change-master on|off]\n"
    "  remove-app APPID\n"
    "  set-provider APPID TYPE [--url AUTH_URL] [--allowed on|off]\n"
    "          [--secret-file PATH | --secret-file -]\n"
    "  remove-provider APPID TYPE\n";

// A wrong command line: its text goes to the operator with the usage.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// The database refused or the stored data cannot be used.
struct RefusedError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::int64_t number(std::string_view text, std::int64_t low, std::int64_t high,
                    std::string_view what) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < low || value > high)
        throw UsageError(fmt::format("{} must be a whole number from {} to {}", what, low, high));
    return value;
}

bool switch_value(std::string_view text, std::string_view what) {
    if (text == "on")
        return true;
    if (text == "off")
        return false;
    throw UsageError(fmt::format("{} must be on or off", what));
}

std::string_view on_off(bool value) {
    return value ? "on" : "off";
}

// "--name value" pairs after the positional arguments.
std::map<std::string, std::string> options_of(const std::vector<std::string>& args,
                                              std::size_t first,
                                              std::initializer_list<std::string_view> allowed) {
    std::map<std::string, std::string> options;
    for (std::size_t i = first; i < args.size(); i += 2) {
        const std::string& name = args[i];
        if (name == "--secret")
            throw UsageError(
                "a secret on the command line shows in the process list: use --secret-file PATH, "
                "or --secret-file - to read it from standard input");
        if (std::find(allowed.begin(), allowed.end(), name) == allowed.end())
            throw UsageError(fmt::format("unknown option '{}'", name));
        if (i + 1 >= args.size())
            throw UsageError(fmt::format("{} needs a value", name));
        if (!options.emplace(name, args[i + 1]).second)
            throw UsageError(fmt::format("{} is given twice", name));
    }
    return options;
}

// The secret of a file or of standard input, one trailing line break cut
// off (files end with one; it is never part of a key).
std::string read_secret(const std::string& source, std::istream& in) {
    std::string secret;
    if (source == "-") {
        secret.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else {
        std::ifstream file(source, std::ios::binary);
        if (!file)
            throw UsageError(fmt::format("cannot read the secret file '{}'", source));
        secret.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    if (secret.ends_with("\r\n"))
        secret.resize(secret.size() - 2);
    else if (secret.ends_with('\n'))
        secret.pop_back();
    if (secret.empty())
        throw UsageError("the secret is empty");
    if (secret.size() > kMaxSecretBytes)
        throw UsageError(fmt::format("the secret has more than {} bytes", kMaxSecretBytes));
    return secret;
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + '"';
}

void list(SettingsManager& settings, std::ostream& out) {
    const auto apps = settings.list_app_settings();
    out << "Applications: " << apps.size() << "\n";
    for (const auto& app : apps) {
        out << fmt::format(
            "  {} auth-mode={} uid-mode={} uid-prefix={} max-peers={} max-peers-per-game={} "
            "max-game-count={} find-friends={} change-master={}\n",
            quoted(app.appid), app.auth_mode, app.custom_anonymous_uid_mode,
            quoted(app.anonymous_uid_prefix), app.max_peers, app.max_peers_per_game,
            app.max_game_count, on_off(app.allow_find_friends), on_off(app.allow_change_master));
    }
    const auto providers = settings.list_auth_providers();
    out << "Providers: " << providers.size() << "\n";
    for (const auto& provider : providers) {
        const ProviderRow row = read_provider_row(provider.auth_url, provider.secret);
        out << fmt::format("  {} type={} allowed={} url={} secret={}{}\n", quoted(provider.appid),
                           provider.auth_type, on_off(provider.is_allowed),
                           provider.auth_url ? quoted(*provider.auth_url) : "(none)",
                           provider.secret ? "set" : "(none)",
                           row.error.empty() ? "" : " unusable: " + row.error);
    }
}

void set_app(SettingsManager& settings, const std::vector<std::string>& args, std::ostream& out) {
    if (args.size() < 2)
        throw UsageError("set-app needs an application id");
    const std::string& appid = args[1];
    const auto options =
        options_of(args, 2,
                   {"--auth-mode", "--uid-mode", "--uid-prefix", "--max-peers",
                    "--max-peers-per-game", "--max-game-count", "--find-friends",
                    "--change-master"});
    const auto existing = settings.app_settings_row(appid);
    AppSettings app = existing ? *existing : new_app_settings_row(appid);
    constexpr std::int64_t kLimit = std::numeric_limits<std::uint32_t>::max();
    for (const auto& [name, value] : options) {
        if (name == "--auth-mode")
            app.auth_mode = static_cast<std::int32_t>(number(value, 0, 2, name));
        else if (name == "--uid-mode")
            app.custom_anonymous_uid_mode = static_cast<std::int32_t>(number(value, 0, 2, name));
        else if (name == "--uid-prefix")
            app.anonymous_uid_prefix = value;
        else if (name == "--max-peers")
            app.max_peers = static_cast<std::uint32_t>(number(value, 0, kLimit, name));
        else if (name == "--max-peers-per-game")
            app.max_peers_per_game = static_cast<std::uint32_t>(number(value, 0, kLimit, name));
        else if (name == "--max-game-count")
            app.max_game_count = static_cast<std::uint32_t>(number(value, 0, kLimit, name));
        else if (name == "--find-friends")
            app.allow_find_friends = switch_value(value, name);
        else if (name == "--change-master")
            app.allow_change_master = switch_value(value, name);
    }
    settings.put_app_settings(app);
    out << fmt::format("Application {} {}\n", quoted(appid), existing ? "updated" : "added");
}

void remove_app(SettingsManager& settings, const std::vector<std::string>& args,
                std::ostream& out) {
    if (args.size() != 2)
        throw UsageError("remove-app needs an application id and nothing else");
    if (!settings.remove_app_settings(args[1]))
        throw RefusedError(fmt::format("there is no application {}", quoted(args[1])));
    out << fmt::format("Application {} removed, with its providers\n", quoted(args[1]));
}

std::uint8_t auth_type_of(const std::string& text) {
    return static_cast<std::uint8_t>(number(text, 1, 255, "the authentication type"));
}

void set_provider(SettingsManager& settings, const std::vector<std::string>& args,
                  std::istream& in, std::ostream& out) {
    if (args.size() < 3)
        throw UsageError("set-provider needs an application id and an authentication type");
    const std::string& appid = args[1];
    const std::uint8_t auth_type = auth_type_of(args[2]);
    const auto options = options_of(args, 3, {"--url", "--allowed", "--secret-file"});
    if (!settings.app_settings_row(appid))
        throw RefusedError(fmt::format(
            "there is no application {}: add it first with set-app", quoted(appid)));
    const auto existing = settings.auth_provider_row(appid, auth_type);
    AuthProvider provider;
    if (existing) {
        provider = *existing;
    } else {
        provider.appid = appid;
        provider.auth_type = auth_type;
        provider.is_allowed = true;
    }
    if (const auto it = options.find("--url"); it != options.end())
        provider.auth_url = it->second;
    if (const auto it = options.find("--allowed"); it != options.end())
        provider.is_allowed = switch_value(it->second, "--allowed");
    if (const auto it = options.find("--secret-file"); it != options.end())
        provider.secret = read_secret(it->second, in);
    // Checked as the server will read it: a row it could not use is not
    // stored, even one that is not allowed yet.
    const ProviderRow row = read_provider_row(provider.auth_url, provider.secret);
    if (!row.error.empty())
        throw RefusedError(fmt::format("the provider cannot be used: {}", row.error));
    settings.put_auth_provider(provider);
    out << fmt::format("Provider {} of application {} {} (allowed={}, secret set)\n", auth_type,
                       quoted(appid), existing ? "updated" : "added",
                       on_off(provider.is_allowed));
}

void remove_provider(SettingsManager& settings, const std::vector<std::string>& args,
                     std::ostream& out) {
    if (args.size() != 3)
        throw UsageError("remove-provider needs an application id and an authentication type");
    const std::uint8_t auth_type = auth_type_of(args[2]);
    if (!settings.remove_auth_provider(args[1], auth_type))
        throw RefusedError(
            fmt::format("application {} has no provider {}", quoted(args[1]), auth_type));
    out << fmt::format("Provider {} of application {} removed\n", auth_type, quoted(args[1]));
}

}  // namespace

bool is_settings_command(int argc, const char* const* argv) {
    return argc >= 2 && std::string_view(argv[1]) == "settings";
}

int run_settings_command(const std::vector<std::string>& all_args, std::istream& in,
                         std::ostream& out, std::ostream& err) {
    if (all_args.size() < 3 || all_args[0] != "--db" || all_args[1].empty()) {
        err << kUsage;
        return 2;
    }
    const std::string& path = all_args[1];
    const std::vector<std::string> args(all_args.begin() + 2, all_args.end());
    const std::string& command = args[0];
    if (command != "list" && command != "set-app" && command != "remove-app" &&
        command != "set-provider" && command != "remove-provider") {
        err << fmt::format("unknown command '{}'\n", command) << kUsage;
        return 2;
    }
    std::optional<SettingsManager> settings;
    try {
        settings.emplace(path);
        // As the server does at start: a database it may not migrate must
        // hold the current tables already.
        settings->get_app_settings("unknown");
        settings->get_auth_provider("unknown", 0);
        if (command != "list" && settings->read_only())
            throw std::runtime_error("it is read-only here");
    } catch (const std::exception& e) {
        err << fmt::format("Cannot use the settings database '{}': {}\n", path, e.what());
        return 1;
    }
    try {
        if (command == "list")
            list(*settings, out);
        else if (command == "set-app")
            set_app(*settings, args, out);
        else if (command == "remove-app")
            remove_app(*settings, args, out);
        else if (command == "set-provider")
            set_provider(*settings, args, in, out);
        else
            remove_provider(*settings, args, out);
    } catch (const UsageError& e) {
        err << e.what() << "\n" << kUsage;
        return 2;
    } catch (const std::exception& e) {
        err << e.what() << "\n";
        return 1;
    }
    return 0;
}

}  // namespace server
