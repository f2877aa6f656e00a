#include "vips_workload.h"

#include <array>
#include <memory>
#include <span>
#include <utility>

namespace real_dll {
namespace {

struct VipsImage;  // opaque: only passed back to the library

// The C API as documented; optional arguments are name-value pairs ended by
// a null pointer.
using Init = int (*)(const char* argv0);
using CacheSetMax = void (*)(int max);
using ErrorBuffer = const char* (*)();
using Gaussnoise = int (*)(VipsImage** out, int width, int height, ...);
using Bandjoin = int (*)(VipsImage** in, VipsImage** out, int n, ...);
using Cast = int (*)(VipsImage* in, VipsImage** out, int format, ...);
using Copy = int (*)(VipsImage* in, VipsImage** out, ...);
using Resize = int (*)(VipsImage* in, VipsImage** out, double scale, ...);
using Sharpen = int (*)(VipsImage* in, VipsImage** out, ...);
using Gaussblur = int (*)(VipsImage* in, VipsImage** out, double sigma, ...);
using Colourspace = int (*)(VipsImage* in, VipsImage** out, int space, ...);
using WriteToBuffer = int (*)(VipsImage* in, const char* suffix, void** buffer, std::size_t* size, ...);
using WriteToMemory = void* (*)(VipsImage* in, std::size_t* size);
using NewFromBuffer = VipsImage* (*)(const void* buffer, std::size_t size, const char* options, ...);
using ObjectUnref = void (*)(void* object);
using Free = void (*)(void* memory);

// VipsBandFormat and VipsInterpretation values.
constexpr int format_uchar = 0;
constexpr int interpretation_lab = 13;
constexpr int interpretation_srgb = 22;

constexpr int side = 2000;

constexpr std::array output_names{"resized.jpg",       "sharpened.png",    "blurred.jpg",  "lab.raw",
                                  "lab-to-srgb.png",   "blurred.webp",     "small.gif",    "resized.jpg.raw",
                                  "sharpened.png.raw", "blurred.webp.raw", "small.gif.raw"};
// The encoded outputs that are decoded again, each an output of its own.
constexpr std::array<std::size_t, 4> decoded_outputs{0, 1, 5, 6};

std::uint64_t fnv1a(std::span<const std::uint8_t> bytes) {
  std::uint64_t hash = 0xcbf29ce484222325;
  for (const std::uint8_t byte : bytes) hash = (hash ^ byte) * 0x100000001b3;
  return hash;
}

}  // namespace

struct VipsWorkload::Api {
  Init init;
  CacheSetMax cache_set_max;
  ErrorBuffer error_buffer;
  Gaussnoise gaussnoise;
  Bandjoin bandjoin;
  Cast cast;
  Copy copy;
  Resize resize;
  Sharpen sharpen;
  Gaussblur gaussblur;
  Colourspace colourspace;
  WriteToBuffer write_to_buffer;
  WriteToMemory write_to_memory;
  NewFromBuffer new_from_buffer;
  ObjectUnref object_unref;
  Free free;
};

namespace {

// A reference to an image, dropped at the end of its scope.
class Image {
 public:
  explicit Image(const VipsWorkload::Api& api) : api_(&api) {}
  Image(Image&& other) noexcept : api_(other.api_), image_(std::exchange(other.image_, nullptr)) {}
  Image& operator=(Image&&) = delete;
  ~Image() {
    if (image_ != nullptr) api_->object_unref(image_);
  }
  VipsImage** out() { return &image_; }
  VipsImage* get() const { return image_; }

 private:
  const VipsWorkload::Api* api_;
  VipsImage* image_ = nullptr;
};

// Bytes that libvips allocated, freed with its g_free.
struct Buffer {
  std::unique_ptr<void, Free> memory;
  std::size_t size;
};

}  // namespace

common::Expected<VipsWorkload, std::string> VipsWorkload::load(const std::filesystem::path& dll) {
  // The DLLs beside it are found first.
  constexpr std::uint32_t load_with_altered_search_path = 0x8;
  const auto module = platform::load_module(dll, load_with_altered_search_path);
  if (!module) return common::Unexpected{"cannot load " + dll.string() + ": " + platform::error_text(module.error())};

  auto api = std::make_unique<Api>();
  std::string missing;
  const auto resolve = [&]<class Fn>(Fn& slot, const char* name) {
    slot = reinterpret_cast<Fn>(platform::find_export(*module, name));
    if (slot == nullptr) missing += std::string(missing.empty() ? "" : ", ") + name;
  };
  resolve(api->init, "vips_init");
  resolve(api->cache_set_max, "vips_cache_set_max");
  resolve(api->error_buffer, "vips_error_buffer");
  resolve(api->gaussnoise, "vips_gaussnoise");
  resolve(api->bandjoin, "vips_bandjoin");
  resolve(api->cast, "vips_cast");
  resolve(api->copy, "vips_copy");
  resolve(api->resize, "vips_resize");
  resolve(api->sharpen, "vips_sharpen");
  resolve(api->gaussblur, "vips_gaussblur");
  resolve(api->colourspace, "vips_colourspace");
  resolve(api->write_to_buffer, "vips_image_write_to_buffer");
  resolve(api->write_to_memory, "vips_image_write_to_memory");
  resolve(api->new_from_buffer, "vips_image_new_from_buffer");
  resolve(api->object_unref, "g_object_unref");
  resolve(api->free, "g_free");
  if (!missing.empty()) return common::Unexpected{dll.string() + " exports no " + missing};

  if (api->init("real_dll_hooks") != 0) {
    return common::Unexpected{std::string("vips_init failed: ") + api->error_buffer()};
  }
  api->cache_set_max(0);
  return VipsWorkload(*module, api.release());
}

common::Expected<Outputs, std::string> VipsWorkload::run(std::atomic<std::size_t>& done) const {
  const Api& api = *api_;
  const auto failed = [&](const char* step) {
    return common::Unexpected{std::string(step) + " failed: " + api.error_buffer()};
  };

  // Three bands of noise, each its own seed, as one sRGB image of bytes.
  Image red(api), green(api), blue(api);
  if (api.gaussnoise(red.out(), side, side, "mean", 128.0, "sigma", 48.0, "seed", 1, nullptr) != 0 ||
      api.gaussnoise(green.out(), side, side, "mean", 96.0, "sigma", 40.0, "seed", 2, nullptr) != 0 ||
      api.gaussnoise(blue.out(), side, side, "mean", 160.0, "sigma", 56.0, "seed", 3, nullptr) != 0) {
    return failed("vips_gaussnoise");
  }
  std::array bands{red.get(), green.get(), blue.get()};
  Image joined(api), bytes(api), rgb(api);
  if (api.bandjoin(bands.data(), joined.out(), static_cast<int>(bands.size()), nullptr) != 0) {
    return failed("vips_bandjoin");
  }
  if (api.cast(joined.get(), bytes.out(), format_uchar, nullptr) != 0) return failed("vips_cast");
  if (api.copy(bytes.get(), rgb.out(), "interpretation", interpretation_srgb, nullptr) != 0) {
    return failed("vips_copy");
  }

  Image resized(api), sharpened(api), blurred(api), lab(api), back(api), small(api);
  if (api.resize(rgb.get(), resized.out(), 1.5, nullptr) != 0) return failed("vips_resize");
  if (api.sharpen(resized.get(), sharpened.out(), nullptr) != 0) return failed("vips_sharpen");
  if (api.gaussblur(rgb.get(), blurred.out(), 16.0, nullptr) != 0) return failed("vips_gaussblur");
  if (api.colourspace(resized.get(), lab.out(), interpretation_lab, nullptr) != 0) return failed("vips_colourspace");
  if (api.colourspace(lab.get(), back.out(), interpretation_srgb, nullptr) != 0) return failed("vips_colourspace");
  if (api.resize(sharpened.get(), small.out(), 0.1, nullptr) != 0) return failed("vips_resize");

  // Each output is computed from the noise on: with the cache off nothing
  // is kept between them.
  Outputs outputs;
  const auto keep = [&](const Buffer& buffer) {
    const std::span contents(static_cast<const std::uint8_t*>(buffer.memory.get()), buffer.size);
    outputs.push_back({output_names[outputs.size()], fnv1a(contents), buffer.size});
    done.fetch_add(1, std::memory_order_release);
  };
  const auto encode = [&](const Image& image, const char* suffix) -> common::Expected<Buffer, std::string> {
    void* memory = nullptr;
    std::size_t size = 0;
    if (api.write_to_buffer(image.get(), suffix, &memory, &size, nullptr) != 0) {
      return failed("vips_image_write_to_buffer");
    }
    return Buffer{{memory, api.free}, size};
  };
  const auto pixels = [&](VipsImage* image) -> common::Expected<Buffer, std::string> {
    std::size_t size = 0;
    void* memory = api.write_to_memory(image, &size);
    if (memory == nullptr) return failed("vips_image_write_to_memory");
    return Buffer{{memory, api.free}, size};
  };
  // Decoded again from the encoded bytes.
  const auto decode = [&](const Buffer& encoded) -> common::Expected<Buffer, std::string> {
    Image image(api);
    *image.out() = api.new_from_buffer(encoded.memory.get(), encoded.size, "", nullptr);
    if (image.get() == nullptr) return failed("vips_image_new_from_buffer");
    return pixels(image.get());
  };

  const std::array<std::pair<const Image*, const char*>, 7> encodings{{
      {&resized, ".jpg"},
      {&sharpened, ".png"},
      {&blurred, ".jpg[Q=90]"},
      {nullptr, nullptr},  // the Lab pixels themselves
      {&back, ".png"},
      {&blurred, ".webp"},
      {&small, ".gif"},
  }};
  std::vector<Buffer> encoded;
  for (const auto& [image, suffix] : encodings) {
    auto buffer = image != nullptr ? encode(*image, suffix) : pixels(lab.get());
    if (!buffer) return common::Unexpected{buffer.error()};
    keep(*buffer);
    encoded.push_back(std::move(*buffer));
  }
  for (const std::size_t index : decoded_outputs) {
    const auto buffer = decode(encoded[index]);
    if (!buffer) return common::Unexpected{buffer.error()};
    keep(*buffer);
  }
  return outputs;
}

std::string outputs_text(const Outputs& outputs) {
  std::string text;
  for (const Output& output : outputs) {
    constexpr std::size_t digits = 16;
    std::string hex(digits, '0');
    for (std::size_t i = 0; i < digits; ++i) hex[digits - 1 - i] = "0123456789abcdef"[(output.hash >> (4 * i)) & 0xF];
    text += (text.empty() ? "" : " ") + std::string(output.name) + " " + hex;
  }
  return text;
}

}  // namespace real_dll
