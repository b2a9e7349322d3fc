#include "platform/video_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

namespace kolvanet {
namespace {

// Frames decoded after a seek before we give up looking for the wanted time.
constexpr int kMaxFramesAfterSeek = 2000;
constexpr size_t kIoBufferSize = 64 * 1024;

void quiet_ffmpeg() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

// A read-only view of bytes in memory for a custom AVIOContext.
struct MemoryReader {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;

  static int read(void* opaque, uint8_t* buf, int len) {
    auto* m = static_cast<MemoryReader*>(opaque);
    if (m->pos >= m->size) return AVERROR_EOF;
    const size_t n = std::min(size_t(std::max(len, 0)), m->size - m->pos);
    std::memcpy(buf, m->data + m->pos, n);
    m->pos += n;
    return int(n);
  }
  static int64_t seek(void* opaque, int64_t offset, int whence) {
    auto* m = static_cast<MemoryReader*>(opaque);
    whence &= ~AVSEEK_FORCE;
    if (whence == AVSEEK_SIZE) return int64_t(m->size);
    int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? int64_t(m->pos) : int64_t(m->size);
    const int64_t target = base + offset;
    if (target < 0 || uint64_t(target) > m->size) return AVERROR(EINVAL);
    m->pos = size_t(target);
    return target;
  }
};

}  // namespace

struct VideoDecoder::Impl {
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  AVIOContext* io = nullptr;
  std::unique_ptr<MemoryReader> memory;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  SwsContext* sws = nullptr;
  int stream = -1;
  bool read_any = false;  // packets were taken from the demuxer since opening

  ~Impl() {
    sws_freeContext(sws);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
    if (io) {
      av_freep(&io->buffer);
      avio_context_free(&io);
    }
  }

  // Opens `url` (or the custom I/O already set on `format`) and the best video stream's decoder.
  bool open(const char* url) {
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "protocol_whitelist", "file", 0);
    av_dict_set(&opts, "format_whitelist", std::string(kVideoDemuxerWhitelist).c_str(), 0);
    const int rc = avformat_open_input(&format, url, nullptr, &opts);
    av_dict_free(&opts);
    if (rc < 0) {
      format = nullptr;  // freed by avformat_open_input on failure
      return false;
    }
    if (avformat_find_stream_info(format, nullptr) < 0) return false;
    const AVCodec* decoder = nullptr;
    stream = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
    if (stream < 0 || !decoder) return false;
    const AVCodecParameters* par = format->streams[stream]->codecpar;
    if (!image_size_allowed(uint64_t(std::max(par->width, 0)), uint64_t(std::max(par->height, 0)))) return false;
    codec = avcodec_alloc_context3(decoder);
    if (!codec || avcodec_parameters_to_context(codec, par) < 0) return false;
    codec->thread_count = 1;
    codec->max_pixels = int64_t(kMaxImagePixels);
    if (avcodec_open2(codec, decoder, nullptr) < 0) return false;
    packet = av_packet_alloc();
    frame = av_frame_alloc();
    return packet && frame;
  }

  // Decodes the next frame; false at the end of the stream or on a hard failure.
  bool next_frame() {
    for (;;) {
      const int r = avcodec_receive_frame(codec, frame);
      if (r == 0) return true;
      if (r != AVERROR(EAGAIN)) return false;
      read_any = true;
      const int rd = av_read_frame(format, packet);
      if (rd < 0) {
        avcodec_send_packet(codec, nullptr);  // drain the frames still buffered
        const int last = avcodec_receive_frame(codec, frame);
        return last == 0;
      }
      if (packet->stream_index == stream) {
        const int s = avcodec_send_packet(codec, packet);
        if (s < 0 && s != AVERROR(EAGAIN) && s != AVERROR_INVALIDDATA) {
          av_packet_unref(packet);
          return false;
        }
      }
      av_packet_unref(packet);
    }
  }

  bool seek_to(int64_t ts) {
    if (av_seek_frame(format, stream, ts, AVSEEK_FLAG_BACKWARD) < 0 &&
        av_seek_frame(format, stream, ts, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY) < 0)
      return false;
    avcodec_flush_buffers(codec);
    return true;
  }

  std::optional<Image> to_rgb() {
    const int w = frame->width, h = frame->height;
    if (!image_size_allowed(uint64_t(std::max(w, 0)), uint64_t(std::max(h, 0)))) return std::nullopt;
    sws = sws_getCachedContext(sws, w, h, AVPixelFormat(frame->format), w, h, AV_PIX_FMT_RGB24, SWS_BILINEAR,
                               nullptr, nullptr, nullptr);
    if (!sws) return std::nullopt;
    Image img(w, h, 3);
    uint8_t* dst[4] = {img.pixels.data(), nullptr, nullptr, nullptr};
    int dst_stride[4] = {int(img.stride()), 0, 0, 0};
    if (sws_scale(sws, frame->data, frame->linesize, 0, h, dst, dst_stride) != h) return std::nullopt;
    return img;
  }
};

VideoDecoder::VideoDecoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
VideoDecoder::~VideoDecoder() = default;

std::unique_ptr<VideoDecoder> VideoDecoder::open_file(const std::filesystem::path& path) {
  quiet_ffmpeg();
  auto impl = std::make_unique<Impl>();
  // "file:" keeps a name with a colon from being read as another protocol.
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::absolute(path, ec);
  if (ec) return nullptr;
  const std::string url = "file:" + full.string();
  if (!impl->open(url.c_str())) return nullptr;
  return std::unique_ptr<VideoDecoder>(new VideoDecoder(std::move(impl)));
}

std::unique_ptr<VideoDecoder> VideoDecoder::open_memory(const uint8_t* data, size_t size) {
  quiet_ffmpeg();
  if (!data || size == 0) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->memory = std::make_unique<MemoryReader>(MemoryReader{data, size});
  auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferSize));
  if (!buffer) return nullptr;
  impl->io = avio_alloc_context(buffer, int(kIoBufferSize), 0, impl->memory.get(), MemoryReader::read, nullptr,
                                MemoryReader::seek);
  if (!impl->io) {
    av_free(buffer);
    return nullptr;
  }
  impl->format = avformat_alloc_context();
  if (!impl->format) return nullptr;
  impl->format->pb = impl->io;
  impl->format->flags |= AVFMT_FLAG_CUSTOM_IO;
  if (!impl->open(nullptr)) return nullptr;
  return std::unique_ptr<VideoDecoder>(new VideoDecoder(std::move(impl)));
}

int VideoDecoder::width() const { return impl_->codec->width; }
int VideoDecoder::height() const { return impl_->codec->height; }

std::optional<double> VideoDecoder::duration_seconds() const {
  if (impl_->format->duration > 0) return double(impl_->format->duration) / AV_TIME_BASE;
  const AVStream* s = impl_->format->streams[impl_->stream];
  if (s->duration > 0) return double(s->duration) * av_q2d(s->time_base);
  return std::nullopt;
}

std::optional<Image> VideoDecoder::frame_at(double seconds) {
  const AVStream* s = impl_->format->streams[impl_->stream];
  const int64_t start = s->start_time == AV_NOPTS_VALUE ? 0 : s->start_time;
  const int64_t target = start + av_rescale_q(int64_t(seconds * AV_TIME_BASE), AV_TIME_BASE_Q, s->time_base);
  if (!impl_->seek_to(target)) return std::nullopt;
  for (int i = 0; i < kMaxFramesAfterSeek && impl_->next_frame(); ++i) {
    const int64_t pts = impl_->frame->best_effort_timestamp;
    if (pts == AV_NOPTS_VALUE || pts >= target) return impl_->to_rgb();
  }
  return std::nullopt;
}

std::optional<Image> VideoDecoder::first_frame() {
  const AVStream* s = impl_->format->streams[impl_->stream];
  // A freshly opened stream is still at its start; seek back only when packets were read.
  if (impl_->read_any) impl_->seek_to(s->start_time == AV_NOPTS_VALUE ? 0 : s->start_time);
  if (!impl_->next_frame()) return std::nullopt;
  return impl_->to_rgb();
}

}  // namespace kolvanet
