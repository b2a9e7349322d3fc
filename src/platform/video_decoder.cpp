#include "platform/video_decoder.h"

#include "platform/byte_source.h"
#include "platform/decode_limit.h"
#include "platform/iso_media.h"
#include "platform/memory_budget.h"
#include "platform/unix_io.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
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
    if (decode_limit_reached()) return AVERROR_EXIT;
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

// A regular file already open, read with pread for a custom AVIOContext: the open itself was made by
// us without blocking, so a FIFO or device under a video's name is never opened by FFmpeg.
struct FileReader {
  UniqueFd fd;
  uint64_t size = 0;
  uint64_t pos = 0;

  static int read(void* opaque, uint8_t* buf, int len) {
    auto* f = static_cast<FileReader*>(opaque);
    if (len <= 0) return 0;
    if (decode_limit_reached()) return AVERROR_EXIT;
    const ssize_t r = pread_full(f->fd.get(), buf, size_t(len), f->pos);
    if (r < 0) return AVERROR(errno);
    if (r == 0) return AVERROR_EOF;
    f->pos += uint64_t(r);
    return int(r);
  }
  static int64_t seek(void* opaque, int64_t offset, int whence) {
    auto* f = static_cast<FileReader*>(opaque);
    whence &= ~AVSEEK_FORCE;
    if (whence == AVSEEK_SIZE) return int64_t(f->size);
    const int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? int64_t(f->pos) : int64_t(f->size);
    const int64_t target = base + offset;
    if (target < 0) return AVERROR(EINVAL);
    f->pos = uint64_t(target);
    return target;
  }
};

// FFmpeg keeps an index entry (24 bytes) and a size for every sample an ISO media file declares, from
// opening to closing. Up to 8 Mi samples (a day and a half of 60 frames a second) are taken, and an
// index of a MiB or more is counted in the decoders' budget; more, or tables that cannot be counted
// first, are refused.
constexpr uint64_t kMostVideoSamples = 1u << 23;
constexpr uint64_t kIndexBytesPerSample = 32;
constexpr uint64_t kIndexCountedFrom = 1u << 20;

bool index_within_bounds(const ByteSource& file, std::shared_ptr<const void>& hold) {
  const IsoMediaSamples declared = iso_media_samples(file);
  if (!declared.iso) return true;
  if (!declared.bounded || declared.samples > kMostVideoSamples) return false;
  const uint64_t bytes = declared.samples * kIndexBytesPerSample;
  if (bytes >= kIndexCountedFrom) hold = decoder_memory_budget().reserve(bytes);
  return true;
}

}  // namespace

struct VideoDecoder::Impl {
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  AVIOContext* io = nullptr;
  std::unique_ptr<MemoryReader> memory;
  std::unique_ptr<FileReader> file;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  AVFrame* converted = nullptr;  // frames in pixel formats that cannot be read as YUV planes
  AVFrame* rgb = nullptr;        // the last frame in RGB, as swscale writes it
  SwsContext* sws = nullptr;
  SwsContext* yuv_sws = nullptr;
  int stream = -1;
  bool read_any = false;  // packets were taken from the demuxer since opening
  int64_t last_pts = AV_NOPTS_VALUE;  // of the last frame decoded since the last seek
  std::shared_ptr<const void> index_hold;  // the demuxer's index in the decoders' budget

  ~Impl() {
    sws_freeContext(sws);
    sws_freeContext(yuv_sws);
    av_frame_free(&converted);
    av_frame_free(&rgb);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
    if (io) {
      av_freep(&io->buffer);
      avio_context_free(&io);
    }
  }

  // Reads through `opaque` with the given functions instead of a protocol.
  bool use_custom_io(void* opaque, int (*read)(void*, uint8_t*, int), int64_t (*seek)(void*, int64_t, int)) {
    auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferSize));
    if (!buffer) return false;
    io = avio_alloc_context(buffer, int(kIoBufferSize), 0, opaque, read, nullptr, seek);
    if (!io) {
      av_free(buffer);
      return false;
    }
    format = avformat_alloc_context();
    if (!format) return false;
    format->pb = io;
    format->flags |= AVFMT_FLAG_CUSTOM_IO;
    // Asked by the demuxers in their long loops (probing the streams, skipping damaged data).
    format->interrupt_callback.callback = [](void*) { return decode_limit_reached() ? 1 : 0; };
    return true;
  }

  // Opens `url` (or the custom I/O already set on `format`) and the best video stream's decoder.
  bool open(const char* url, VideoOpen mode) {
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
    if (stream < 0 || !decoder) {
      stream = -1;
      return mode == VideoOpen::AllowAudioOnly && format->duration > 0;
    }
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
      if (decode_limit_reached()) return false;
      const int r = avcodec_receive_frame(codec, frame);
      if (r == 0) {
        last_pts = frame->best_effort_timestamp;
        return true;
      }
      if (r != AVERROR(EAGAIN)) return false;
      read_any = true;
      const int rd = av_read_frame(format, packet);
      if (rd < 0) {
        avcodec_send_packet(codec, nullptr);  // drain the frames still buffered
        const int last = avcodec_receive_frame(codec, frame);
        if (last == 0) last_pts = frame->best_effort_timestamp;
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
    last_pts = AV_NOPTS_VALUE;
    return true;
  }

  // True when decoding onwards from the last frame reaches `target` with no more work than seeking:
  // the key frame at or before the target is not after the last decoded frame.
  bool can_decode_onwards(int64_t target) {
    if (last_pts == AV_NOPTS_VALUE || target <= last_pts) return false;
    AVStream* s = format->streams[stream];
    const int idx = av_index_search_timestamp(s, target, AVSEEK_FLAG_BACKWARD);
    if (idx < 0) return false;
    const AVIndexEntry* key = avformat_index_get_entry(s, idx);
    return key && key->timestamp <= last_pts;
  }

  // Leaves in `frame` the first frame shown at or after `seconds`.
  bool decode_at(double seconds) {
    if (stream < 0) return false;
    const AVStream* s = format->streams[stream];
    const int64_t start = s->start_time == AV_NOPTS_VALUE ? 0 : s->start_time;
    // Clamped so that a damaged duration cannot overflow the time stamp (about 100,000 days).
    seconds = std::clamp(std::isfinite(seconds) ? seconds : 0.0, 0.0, 9e9);
    const int64_t target = start + av_rescale_q(int64_t(seconds * AV_TIME_BASE), AV_TIME_BASE_Q, s->time_base);
    if (!can_decode_onwards(target) && !seek_to(target)) return false;
    for (int i = 0; i < kMaxFramesAfterSeek && next_frame(); ++i) {
      const int64_t pts = frame->best_effort_timestamp;
      if (pts == AV_NOPTS_VALUE || pts >= target) return true;
    }
    return false;
  }

  // Makes `f` a frame of the format and size with buffers of FFmpeg's own (padded as swscale needs), or
  // keeps it when it is one already; false (and no frame) when it cannot be had.
  static bool frame_of(AVFrame*& f, AVPixelFormat format, int w, int h) {
    if (f && f->format == format && f->width == w && f->height == h) return true;
    av_frame_free(&f);
    f = av_frame_alloc();
    if (!f) return false;
    f->format = format;
    f->width = w;
    f->height = h;
    if (av_frame_get_buffer(f, 0) >= 0) return true;
    av_frame_free(&f);
    return false;
  }

  // The decoded frame's planes; pixel formats other than 8-bit YUV or grey are converted to YUV 4:2:0.
  std::optional<YuvFrameView> yuv_view() {
    const int w = frame->width, h = frame->height;
    if (!image_size_allowed(uint64_t(std::max(w, 0)), uint64_t(std::max(h, 0)))) return std::nullopt;
    const AVFrame* src = frame;
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(AVPixelFormat(frame->format));
    if (!d || !readable_as_yuv(*d)) {
      if (!frame_of(converted, AV_PIX_FMT_YUV420P, w, h)) return std::nullopt;
      yuv_sws = sws_getCachedContext(yuv_sws, w, h, AVPixelFormat(frame->format), w, h, AV_PIX_FMT_YUV420P,
                                     SWS_POINT, nullptr, nullptr, nullptr);
      if (!yuv_sws || sws_scale(yuv_sws, frame->data, frame->linesize, 0, h, converted->data,
                                converted->linesize) != h)
        return std::nullopt;
      src = converted;
      d = av_pix_fmt_desc_get(AV_PIX_FMT_YUV420P);
    }
    YuvFrameView v;
    v.width = w;
    v.height = h;
    v.luma = src->data[d->comp[0].plane] + d->comp[0].offset;
    v.luma_stride = src->linesize[d->comp[0].plane];
    if (d->nb_components >= 3) {
      v.cb = src->data[d->comp[1].plane] + d->comp[1].offset;
      v.cr = src->data[d->comp[2].plane] + d->comp[2].offset;
      v.chroma_stride = src->linesize[d->comp[1].plane];
      v.chroma_step = d->comp[1].step;
      v.chroma_shift_x = d->log2_chroma_w;
      v.chroma_shift_y = d->log2_chroma_h;
    }
    return v;
  }

  // 8-bit luma in a plane of its own, and either no chroma (grey) or two 8-bit chroma components
  // sharing one stride (planar, or interleaved like NV12).
  static bool readable_as_yuv(const AVPixFmtDescriptor& d) {
    if (d.flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_BITSTREAM |
                   AV_PIX_FMT_FLAG_FLOAT | AV_PIX_FMT_FLAG_BAYER))
      return false;
    const bool grey = d.nb_components == 1 || (d.nb_components == 2 && (d.flags & AV_PIX_FMT_FLAG_ALPHA));
    if (!grey && d.nb_components < 3) return false;
    const int used = grey ? 1 : 3;
    for (int c = 0; c < used; ++c)
      if (d.comp[c].depth != 8 || d.comp[c].shift != 0) return false;
    if (d.comp[0].step != 1) return false;  // packed luma (YUYV and kin)
    if (grey) return true;
    const bool shared = d.comp[1].plane == d.comp[2].plane;
    return d.comp[1].plane != d.comp[0].plane && d.comp[2].plane != d.comp[0].plane &&
           d.comp[1].step == d.comp[2].step && (shared ? d.comp[1].step == 2 : d.comp[1].step == 1);
  }

  std::optional<Image> to_rgb() {
    const int w = frame->width, h = frame->height;
    if (!image_size_allowed(uint64_t(std::max(w, 0)), uint64_t(std::max(h, 0)))) return std::nullopt;
    sws = sws_getCachedContext(sws, w, h, AVPixelFormat(frame->format), w, h, AV_PIX_FMT_RGB24, SWS_BILINEAR,
                               nullptr, nullptr, nullptr);
    if (!sws) return std::nullopt;
    // swscale writes whole SIMD blocks: up to a block past a row's end, and so past the end of a buffer
    // that holds the rows and no more (24 bytes past a 40-pixel picture's). It writes into a frame
    // allocated with FFmpeg's own padding, whose rows are then copied.
    auto hold = decoder_memory_budget().reserve(uint64_t(w) * uint64_t(h) * 3 * 2);
    if (!frame_of(rgb, AV_PIX_FMT_RGB24, w, h)) return std::nullopt;
    if (sws_scale(sws, frame->data, frame->linesize, 0, h, rgb->data, rgb->linesize) != h) return std::nullopt;
    Image img(w, h, 3);
    img.hold = std::move(hold);
    for (int y = 0; y < h; ++y) std::memcpy(img.row(y), rgb->data[0] + ptrdiff_t(y) * rgb->linesize[0], img.stride());
    return img;
  }
};

VideoDecoder::VideoDecoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
VideoDecoder::~VideoDecoder() = default;

std::unique_ptr<VideoDecoder> VideoDecoder::open_file(const std::filesystem::path& path, VideoOpen mode) {
  quiet_ffmpeg();
  auto impl = std::make_unique<Impl>();
  impl->file = std::make_unique<FileReader>();
  // Regular files only, opened without blocking (a FIFO must not stop the caller), as the EXIF
  // readers open them.
  struct stat st {};
  impl->file->fd = open_regular_file(path, &st);
  if (!impl->file->fd) return nullptr;
  impl->file->size = uint64_t(st.st_size);
  if (!index_within_bounds(FileSource(impl->file->fd.get(), impl->file->size), impl->index_hold)) return nullptr;
  if (!impl->use_custom_io(impl->file.get(), FileReader::read, FileReader::seek)) return nullptr;
  if (!impl->open(nullptr, mode)) return nullptr;
  return std::unique_ptr<VideoDecoder>(new VideoDecoder(std::move(impl)));
}

std::unique_ptr<VideoDecoder> VideoDecoder::open_memory(const uint8_t* data, size_t size) {
  quiet_ffmpeg();
  if (!data || size == 0) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->memory = std::make_unique<MemoryReader>(MemoryReader{data, size});
  if (!index_within_bounds(MemorySource(std::string_view(reinterpret_cast<const char*>(data), size)), impl->index_hold))
    return nullptr;
  if (!impl->use_custom_io(impl->memory.get(), MemoryReader::read, MemoryReader::seek)) return nullptr;
  if (!impl->open(nullptr, VideoOpen::RequireVideoStream)) return nullptr;
  return std::unique_ptr<VideoDecoder>(new VideoDecoder(std::move(impl)));
}

bool VideoDecoder::has_video() const { return impl_->stream >= 0; }
int VideoDecoder::width() const { return impl_->codec ? impl_->codec->width : 0; }
int VideoDecoder::height() const { return impl_->codec ? impl_->codec->height : 0; }

std::optional<double> VideoDecoder::duration_seconds() const {
  if (impl_->format->duration > 0) return double(impl_->format->duration) / AV_TIME_BASE;
  if (impl_->stream < 0) return std::nullopt;
  const AVStream* s = impl_->format->streams[impl_->stream];
  if (s->duration > 0) return double(s->duration) * av_q2d(s->time_base);
  return std::nullopt;
}

std::optional<Image> VideoDecoder::frame_at(double seconds) {
  if (!impl_->decode_at(seconds)) return std::nullopt;
  return impl_->to_rgb();
}

std::optional<YuvFrameView> VideoDecoder::yuv_frame_at(double seconds) {
  if (!impl_->decode_at(seconds)) return std::nullopt;
  return impl_->yuv_view();
}

std::optional<Image> VideoDecoder::first_frame() {
  if (impl_->stream < 0) return std::nullopt;
  const AVStream* s = impl_->format->streams[impl_->stream];
  // A freshly opened stream is still at its start; seek back only when packets were read.
  if (impl_->read_any) impl_->seek_to(s->start_time == AV_NOPTS_VALUE ? 0 : s->start_time);
  if (!impl_->next_frame()) return std::nullopt;
  return impl_->to_rgb();
}

}  // namespace kolvanet
