#ifndef KELMORA_TESTS_SUPPORT_MEDIA_FILES_H_
#define KELMORA_TESTS_SUPPORT_MEDIA_FILES_H_

// Files written through libavformat's own file calls, for the tests of the
// file layers (native and web). Any thread.

#include <string.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include "av_holders.h"

namespace kelmora_test {

// One second of 16-bit mono silence at 8000 Hz in the container |format|
// ("wav", "matroska"); 0 or a media-library error.
inline int WriteTone(const char* path, const char* format) {
  AVFormatContext* raw_output = nullptr;
  int result = avformat_alloc_output_context2(&raw_output, nullptr, format, path);
  if (result < 0) return result;
  kelmora::OutputContextPtr output(raw_output);
  AVStream* stream = avformat_new_stream(output.get(), nullptr);
  if (!stream) return AVERROR(ENOMEM);
  stream->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
  stream->codecpar->codec_id = AV_CODEC_ID_PCM_S16LE;
  stream->codecpar->sample_rate = 8000;
  av_channel_layout_default(&stream->codecpar->ch_layout, 1);
  stream->codecpar->format = AV_SAMPLE_FMT_S16;
  stream->codecpar->bits_per_coded_sample = 16;
  stream->codecpar->block_align = 2;
  stream->time_base = AVRational{1, 8000};
  if ((result = avio_open(&output->pb, path, AVIO_FLAG_WRITE)) < 0) return result;
  if ((result = avformat_write_header(output.get(), nullptr)) < 0) return result;
  kelmora::PacketPtr packet(av_packet_alloc());
  if ((result = av_new_packet(packet.get(), 8000 * 2)) < 0) return result;
  memset(packet->data, 0, packet->size);
  packet->stream_index = stream->index;
  packet->pts = packet->dts = 0;
  // In the stream's time base, which the header may have changed.
  packet->duration = av_rescale_q(8000, AVRational{1, 8000}, stream->time_base);
  if ((result = av_interleaved_write_frame(output.get(), packet.get())) < 0) return result;
  return av_write_trailer(output.get());
}

// Writes |count| pieces of 4096 bytes through libavformat's buffered I/O
// and flushes it; the context's error after the flush (0 when all went).
inline int WriteThroughAvio(const char* path, int count) {
  AVIOContext* output = nullptr;
  int result = avio_open(&output, path, AVIO_FLAG_WRITE);
  if (result < 0) return result;
  unsigned char chunk[4096];
  memset(chunk, 'm', sizeof(chunk));
  for (int i = 0; i < count; ++i) avio_write(output, chunk, sizeof(chunk));
  avio_flush(output);
  result = output->error;
  avio_closep(&output);
  return result;
}

}  // namespace kelmora_test

#endif  // KELMORA_TESTS_SUPPORT_MEDIA_FILES_H_
