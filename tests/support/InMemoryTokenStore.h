#pragma once

#include "Gate.h"

#include "signin/KeychainRefreshTokenStore.h"
#include "signin/RefreshTokenStoring.h"

#include <QString>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

namespace varnel::test {

// The refresh token kept in memory in place of the keyring, with counters, gates and failures to
// inject. The authentication service calls it on its storage thread, so every access is locked.
class InMemoryTokenStore final : public RefreshTokenStoring {
public:
    explicit InMemoryTokenStore(std::optional<QString> token = std::nullopt)
        : token_(std::move(token)) {}

    std::optional<QString> load() override {
        if (loadGate_) {
            loadGate_->wait();
        }
        const std::lock_guard lock(mutex_);
        ++loads_;
        return token_;
    }
    void save(const QString& token) override {
        if (saveGate_) {
            savesEntered_ = true;
            saveGate_->wait();
        }
        const std::lock_guard lock(mutex_);
        ++saves_;
        if (failSaves_) {
            throw KeychainStoreError(KeychainStoreErrorCode::status, KeychainStatus::internalError);
        }
        token_ = token;
    }
    void remove() override {
        const std::lock_guard lock(mutex_);
        ++removes_;
        if (failRemoves_) {
            throw KeychainStoreError(KeychainStoreErrorCode::status, KeychainStatus::internalError);
        }
        token_.reset();
    }

    // What is stored, read and changed without counting.
    std::optional<QString> stored() const {
        const std::lock_guard lock(mutex_);
        return token_;
    }
    void put(std::optional<QString> token) {
        const std::lock_guard lock(mutex_);
        token_ = std::move(token);
    }

    int loads() const {
        const std::lock_guard lock(mutex_);
        return loads_;
    }
    int saves() const {
        const std::lock_guard lock(mutex_);
        return saves_;
    }
    int removes() const {
        const std::lock_guard lock(mutex_);
        return removes_;
    }

    // Every save or remove from now on fails as the keyring's internal error.
    void failSaves() {
        const std::lock_guard lock(mutex_);
        failSaves_ = true;
    }
    void failRemoves() {
        const std::lock_guard lock(mutex_);
        failRemoves_ = true;
    }
    // Every load from now on waits for the gate. Set before the store is in use.
    void holdLoadsAt(std::shared_ptr<Gate> gate) { loadGate_ = std::move(gate); }
    // Every save waits for the gate; savesEntered() tells when one does. Set before the store is
    // in use.
    void holdSavesAt(std::shared_ptr<Gate> gate) { saveGate_ = std::move(gate); }
    bool savesEntered() const { return savesEntered_; }

private:
    mutable std::mutex mutex_;
    std::optional<QString> token_;
    int loads_ = 0;
    int saves_ = 0;
    int removes_ = 0;
    bool failSaves_ = false;
    bool failRemoves_ = false;
    std::shared_ptr<Gate> loadGate_;
    std::shared_ptr<Gate> saveGate_;
    std::atomic<bool> savesEntered_ = false;
};

} // namespace varnel::test
