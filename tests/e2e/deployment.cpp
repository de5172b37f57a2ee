#include "deployment.hpp"

#include <algorithm>
#include <regex>

#include <fmt/format.h>

#include "http_client.hpp"
#include "settings_file.hpp"

namespace tarko::e2e {
namespace {

std::string server_entry(std::uint16_t port, std::string_view extra) {
    return fmt::format("    - port: {0}\n      external_address: 127.0.0.1:{0}\n{1}", port, extra);
}

constexpr std::string_view kInAChild = "      subprocess: true\n";
constexpr std::string_view kOnAnotherNode = "      remote: true\n";

std::string cluster_block(const RedisProcess& redis, std::string_view node) {
    return fmt::format("Cluster:\n  redis: {}\n  channel: tarko-topology\n  node: {}\n",
                       redis.address(), node);
}

ServerProcess::Prepare settings_writer(const std::string& sql) {
    if (sql.empty())
        return {};
    return [sql](const std::string& directory) {
        write_settings_database(directory + "/settings.db", sql);
    };
}

std::string settings_line(const DeploymentOptions& options) {
    return options.settings_sql.empty() ? std::string() : "SettingsDatabase: settings.db\n";
}

}  // namespace

std::string topology_name(Topology topology) {
    switch (topology) {
        case Topology::OneProcess:
            return "OneProcess";
        case Topology::GameServerInAChild:
            return "GameServerInAChild";
        case Topology::MasterAndGameServerInChildren:
            return "MasterAndGameServerInChildren";
        case Topology::TwoGameServersInChildren:
            return "TwoGameServersInChildren";
        case Topology::TwoClusterNodes:
            return "TwoClusterNodes";
    }
    return "Unknown";
}

void PrintTo(Topology topology, std::ostream* out) {
    *out << topology_name(topology);
}

const std::vector<std::string>& deployment_regions() {
    static const std::vector<std::string> regions{"eu", "us"};
    return regions;
}

bool Deployment::available(Topology topology) {
    return topology != Topology::TwoClusterNodes || RedisProcess::available();
}

Deployment::Deployment(Topology topology, DeploymentOptions options)
    : topology_(topology), options_(std::move(options)) {
    const bool two_game_servers = topology_ == Topology::TwoGameServersInChildren;
    const auto ports = free_udp_ports(two_game_servers ? 4 : 3);
    name_port_ = ports[0];
    master_port_ = ports[1];
    game_ports_.assign(ports.begin() + 2, ports.end());
    if (options_.admin_http || topology_ == Topology::TwoClusterNodes)
        admin_port_ = free_tcp_port();

    if (topology_ == Topology::TwoClusterNodes) {
        redis_ = std::make_unique<RedisProcess>();
        if (!RedisProcess::available() || !redis_->start())
            return;
    }
    processes_.push_back(std::make_unique<ServerProcess>(main_config(), std::vector<std::string>{},
                                                         settings_writer(options_.settings_sql)));
    if (topology_ == Topology::TwoClusterNodes) {
        processes_.push_back(std::make_unique<ServerProcess>(
            "NoBanner: true\nServers:\n  GameServer:\n" + server_entry(game_ports_[0], "") +
                settings_line(options_) + cluster_block(*redis_, "node-b"),
            std::vector<std::string>{}, settings_writer(options_.settings_sql)));
    }
    reader_ = std::thread([this] { read_continuously(); });
}

Deployment::~Deployment() {
    stopping_ = true;
    if (reader_.joinable())
        reader_.join();
    // The nodes before their Redis; each process ends its own children.
    while (!processes_.empty())
        processes_.pop_back();
    redis_.reset();
}

std::string Deployment::main_config() const {
    const bool master_in_child = topology_ == Topology::MasterAndGameServerInChildren;
    std::string_view game_extra;
    if (topology_ == Topology::TwoClusterNodes)
        game_extra = kOnAnotherNode;
    else if (topology_ != Topology::OneProcess)
        game_extra = kInAChild;
    std::string games;
    for (const auto port : game_ports_)
        games += server_entry(port, game_extra);

    std::string config = "NoBanner: true\nRegions:\n";
    for (const auto& region : deployment_regions())
        config += fmt::format("  - {}\n", region);
    config += "Servers:\n  NameServer:\n" + server_entry(name_port_, "") + "  MasterServer:\n" +
              server_entry(master_port_, master_in_child ? kInAChild : "") + "  GameServer:\n" +
              games + settings_line(options_);
    if (admin_port_ != 0)
        config += admin_http_config(admin_port_);
    if (topology_ == Topology::TwoClusterNodes)
        config += cluster_block(*redis_, "node-a");
    return config;
}

void Deployment::read_continuously() {
    while (!stopping_) {
        {
            std::lock_guard lock(mutex_);
            for (auto& process : processes_)
                process->read_available();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool Deployment::wait_output(std::string_view needle, std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            for (const auto& process : processes_) {
                if (process->out().find(needle) != std::string::npos)
                    return true;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string Deployment::report() {
    constexpr std::size_t kLastLines = 400;
    std::lock_guard lock(mutex_);
    std::string text;
    for (std::size_t i = 0; i < processes_.size(); ++i) {
        const std::string& out = processes_[i]->out();
        std::vector<std::string_view> lines;
        for (std::size_t start = 0; start < out.size();) {
            const auto end = std::min(out.find('\n', start), out.size());
            lines.emplace_back(out.data() + start, end - start);
            start = end + 1;
        }
        text += fmt::format("--- process {}: warnings and errors ---\n", i);
        for (const auto line : lines) {
            if (line.find("] [warn] ") != std::string_view::npos ||
                line.find("] [error] ") != std::string_view::npos ||
                line.find("] [critical] ") != std::string_view::npos)
                text += fmt::format("{}\n", line);
        }
        text += fmt::format("--- process {}: its last {} lines ---\n", i, kLastLines);
        for (std::size_t k = lines.size() > kLastLines ? lines.size() - kLastLines : 0;
             k < lines.size(); ++k)
            text += fmt::format("{}\n", lines[k]);
        if (!processes_[i]->err().empty())
            text += fmt::format("--- process {}: standard error ---\n{}", i, processes_[i]->err());
    }
    return text;
}

bool Deployment::started() {
    if (processes_.empty())
        return false;  // no Redis
    struct Served {
        std::uint16_t port;
        const char* type;
    };
    std::vector<Served> served{{name_port_, "NameServer"}, {master_port_, "MasterServer"}};
    for (const auto port : game_ports_)
        served.push_back({port, "GameServer"});
    for (const auto& [port, type] : served) {
        if (!wait_output(fmt::format("{} ({})", port, type)))
            return false;
    }
    if (topology_ == Topology::TwoClusterNodes) {
        for (const auto* line : {"cluster node 'node-a' is up", "cluster node 'node-b' is up",
                                 "Cluster node 'node-b' is up"}) {
            if (!wait_output(line))
                return false;
        }
        if (!cluster_serving())
            return false;
    }

    if (topology_ == Topology::MasterAndGameServerInChildren && admin_port_ != 0) {
        // The child names its logger after its channel; its admin server
        // has a port of its own.
        std::string all;
        {
            std::lock_guard lock(mutex_);
            all = processes_.front()->out();
        }
        std::smatch found;
        if (!std::regex_search(
                all, found,
                std::regex(fmt::format(
                    R"(\[Subprocess (\d+) ServerManager\] \[info\] Starting MasterServer on port {})",
                    master_port_))))
            return false;
        std::smatch http;
        if (!std::regex_search(
                all, http,
                std::regex(fmt::format(
                    R"(\[Subprocess {} ServerManager\] \[info\] Initializing HTTP Server on port (\d+))",
                    found[1].str()))))
            return false;
        master_admin_port_ = static_cast<std::uint16_t>(std::stoi(http[1].str()));
    } else {
        master_admin_port_ = admin_port_;
    }
    return true;
}

bool Deployment::cluster_serving() {
    // Only once A's view has B alive with the game server's address in its
    // heartbeat are games placed there.
    const std::string address = game_addresses().front();
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto answer = http_get(admin_port_, "/cluster");
        if (answer && answer->status == 200) {
            const auto view = answer->json();
            for (const auto& node : view["nodes"]) {
                const auto addresses = node.value("addresses", std::vector<std::string>{});
                if (node.value("name", "") == "node-b" && node.value("state", "") == "alive" &&
                    std::find(addresses.begin(), addresses.end(), address) != addresses.end())
                    return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::string Deployment::master_address() const {
    return fmt::format("127.0.0.1:{}", master_port_);
}

std::vector<std::string> Deployment::game_addresses() const {
    std::vector<std::string> addresses;
    for (const auto port : game_ports_)
        addresses.push_back(fmt::format("127.0.0.1:{}", port));
    return addresses;
}

bool Deployment::is_game_address(const std::string& address) const {
    const auto addresses = game_addresses();
    return std::find(addresses.begin(), addresses.end(), address) != addresses.end();
}

}  // namespace tarko::e2e
