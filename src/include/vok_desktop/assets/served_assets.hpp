// ServedAssets: the page's file table as the client server serves it (vok_server::PageAssets
// over one shared Assets), so that `--serve` hands out exactly the files the window shows.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vok_desktop/assets/assets.hpp"
#include "vok_server/page_assets.hpp"

namespace vok_desktop::assets {

class ServedAssets final : public vok_server::PageAssets {
 public:
  explicit ServedAssets(std::shared_ptr<const Assets> assets) : assets_(std::move(assets)) {}

  std::optional<vok_server::PageAsset> get(std::string_view path) const override;
  bool is_frame_asset(std::string_view path) const override {
    return assets_->is_frame_asset(path);
  }
  bool is_wasm_worker(std::string_view path) const override {
    return assets_->is_wasm_worker(path);
  }
  std::string title() const override { return assets_->title(); }

 private:
  std::shared_ptr<const Assets> assets_;
};

}  // namespace vok_desktop::assets
