#pragma once
// An in-memory application with lobbies and games for the SQL lobby tests,
// benchmarks and fuzzer: games live while something holds them, lobbies keep
// weak entries in creation order, and the application maps ids to games.

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ser/value.hpp"
#include "storage/lobby_games.hpp"

namespace server::testing {

class FakeLobby;

class FakeGame final : public LobbyGameView {
public:
    FakeGame(std::string id, const FakeLobby* lobby) : id_(std::move(id)), lobby_(lobby) {}

    std::string_view game_id() const override { return id_; }
    const tarko::ser::Value* find_property(const tarko::ser::Value& key) const override {
        const auto found = properties_.find(key);
        return found == properties_.end() ? nullptr : &found->second;
    }

    FakeGame& set(const char* key, tarko::ser::Value value) {
        properties_[tarko::ser::Value(key)] = std::move(value);
        return *this;
    }
    const FakeLobby* lobby() const { return lobby_; }

private:
    std::string id_;
    const FakeLobby* lobby_;
    std::unordered_map<tarko::ser::Value, tarko::ser::Value, tarko::ser::ValueHash> properties_;
};

// The application's game map, shared by its lobbies.
struct FakeApp {
    std::unordered_map<std::string, std::weak_ptr<const FakeGame>> games;
};

class FakeLobby final : public LobbyGameSource {
public:
    explicit FakeLobby(FakeApp& app) : app_(app) {}

    // A new live game at the end of the list, kept alive by the lobby until
    // `drop` lets it go.
    FakeGame& add(const std::string& id) {
        auto game = std::make_shared<FakeGame>(id, this);
        entries_.push_back(game);
        app_.games[id] = game;
        owned_.push_back(game);
        return *game;
    }

    // The game dies; its list entry stays behind, as a lobby's does until
    // the game's removal is processed.
    void drop(std::string_view id) {
        std::erase_if(owned_, [&](const auto& game) { return game->game_id() == id; });
    }

    std::size_t game_entry_count() const override { return entries_.size(); }

    void for_each_live_game(LobbyGameVisitor& visitor) const override {
        ++scans;
        for (const auto& entry : entries_) {
            if (auto game = entry.lock())
                visitor.visit(std::move(game));
        }
    }

    std::shared_ptr<const LobbyGameView> find_live_game(std::string_view id) const override {
        ++lookups;
        const auto found = app_.games.find(std::string(id));
        if (found == app_.games.end())
            return nullptr;
        auto game = found->second.lock();
        if (game == nullptr || game->lobby() != this)
            return nullptr;
        return game;
    }

    mutable int scans = 0;
    mutable int lookups = 0;

private:
    FakeApp& app_;
    std::vector<std::weak_ptr<const FakeGame>> entries_;
    std::vector<std::shared_ptr<FakeGame>> owned_;
};

}  // namespace server::testing
