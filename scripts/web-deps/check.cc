// Calls into every library of the web prefix once, with threads, so that a
// prefix that links but does not work is never published. Exits non-zero
// on the first failure.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gif_lib.h>
#include <png.h>
#include <zlib.h>
// jpeglib.h wants FILE and size_t declared first.
#include <jpeglib.h>

#include <Magick++.h>
#include <boost/optional.hpp>
#include <json/json.h>
#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace {

int failures = 0;

// Prints one line per check, with "ok  " padded to the width of "FAIL" so the names line up. A
// failure is only counted and never stops the run, so every later check still executes.
void Expect(bool ok, const std::string& what) {
  printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  if (!ok) ++failures;
}

// Only looks up by name the encoders, decoders, muxers, demuxers and filters that CheckMedia and
// the edit graph rely on. Nothing is opened here, so a missing component shows up as its own FAIL
// line.
void CheckComponents() {
  for (const char* name : {"libx264", "aac", "libvpx", "libvpx-vp9", "libopus"})
    Expect(avcodec_find_encoder_by_name(name) != nullptr, std::string("encoder ") + name);
  for (const char* name : {"vp8", "vp9", "h264", "libdav1d", "opus", "aac", "pcm_s16le",
                           "pcm_f32le", "ffv1"})
    Expect(avcodec_find_decoder_by_name(name) != nullptr, std::string("decoder ") + name);
  for (const char* name : {"webm", "matroska", "mp4"})
    Expect(av_guess_format(name, nullptr, nullptr) != nullptr, std::string("muxer ") + name);
  for (const char* name : {"matroska", "mov"})
    Expect(av_find_input_format(name) != nullptr, std::string("demuxer ") + name);
  for (const char* name : {"buffer", "abuffer", "buffersink", "abuffersink", "movie", "amovie",
                           "trim", "atrim", "setpts", "asetpts", "crop", "scale", "fps", "null",
                           "anull", "format", "aformat", "overlay", "volume", "amix",
                           "aresample"})
    Expect(avfilter_get_by_name(name) != nullptr, std::string("filter ") + name);
  // avio_enum_protocols keeps its iteration state in |opaque|, which must start as null. A second
  // argument of 1 walks the output protocols, and the loop runs to the end, so |file| is set if
  // any name equals "file".
  void* opaque = nullptr;
  bool file = false;
  while (const char* name = avio_enum_protocols(&opaque, 1)) file |= strcmp(name, "file") == 0;
  Expect(file, "protocol file");
}

// Encodes |frames| pictures and 0.5 s of sound into |path| with threads.
bool WriteMedia(const char* path, const char* video, const char* audio, int frames) {
  AVFormatContext* out = nullptr;
  // With no format given, the container is guessed from the extension of |path|, such as .mp4 or
  // .webm.
  if (avformat_alloc_output_context2(&out, nullptr, nullptr, path) < 0) return false;
  const AVCodec* vcodec = avcodec_find_encoder_by_name(video);
  const AVCodec* acodec = avcodec_find_encoder_by_name(audio);
  AVCodecContext* v = avcodec_alloc_context3(vcodec);
  AVCodecContext* a = avcodec_alloc_context3(acodec);
  v->width = 320;
  v->height = 240;
  v->pix_fmt = AV_PIX_FMT_YUV420P;
  v->time_base = {1, 30};
  v->thread_count = 4;
  // Each option exists only in its encoder's private options. Comparing 6 characters matches both
  // "libvpx" and "libvpx-vp9".
  if (strcmp(video, "libx264") == 0) av_opt_set(v->priv_data, "preset", "ultrafast", 0);
  if (strncmp(video, "libvpx", 6) == 0) av_opt_set(v->priv_data, "deadline", "realtime", 0);
  a->sample_rate = 48000;
  // Takes the first sample format the encoder lists. The silence loop below clears every plane
  // that exists, so either a planar or a packed format works.
  a->sample_fmt = acodec->sample_fmts[0];
  a->bit_rate = 96000;
  av_channel_layout_default(&a->ch_layout, 2);
  a->time_base = {1, 48000};
  // Containers with this flag want codec extradata in their header. The codec flag must therefore
  // be set before avcodec_open2.
  if (out->oformat->flags & AVFMT_GLOBALHEADER) {
    v->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    a->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  }
  if (avcodec_open2(v, vcodec, nullptr) < 0 || avcodec_open2(a, acodec, nullptr) < 0) return false;
  AVStream* vs = avformat_new_stream(out, nullptr);
  AVStream* as = avformat_new_stream(out, nullptr);
  avcodec_parameters_from_context(vs->codecpar, v);
  avcodec_parameters_from_context(as->codecpar, a);
  // These are only requests, because avformat_write_header may choose other stream time bases.
  // That is why drain rescales each packet from the codec's base to the stream's.
  vs->time_base = v->time_base;
  as->time_base = a->time_base;
  if (avio_open(&out->pb, path, AVIO_FLAG_WRITE) < 0 || avformat_write_header(out, nullptr) < 0)
    return false;

  AVPacket* packet = av_packet_alloc();
  // Pulls every packet the encoder has ready and stops on EAGAIN or end of stream. It is called
  // after each send and once more after the flush.
  auto drain = [&](AVCodecContext* c, AVStream* s) {
    while (avcodec_receive_packet(c, packet) == 0) {
      av_packet_rescale_ts(packet, c->time_base, s->time_base);
      packet->stream_index = s->index;
      av_interleaved_write_frame(out, packet);
    }
  };
  AVFrame* frame = av_frame_alloc();
  frame->width = v->width;
  frame->height = v->height;
  frame->format = v->pix_fmt;
  av_frame_get_buffer(frame, 0);
  for (int i = 0; i < frames; ++i) {
    // The encoder may still hold a reference to the previous picture's buffer. Making the frame
    // writable gives a fresh buffer instead of overwriting that one.
    av_frame_make_writable(frame);
    for (int y = 0; y < v->height; ++y)
      for (int x = 0; x < v->width; ++x) frame->data[0][y * frame->linesize[0] + x] = x + y + i * 3;
    for (int p = 1; p < 3; ++p)
      memset(frame->data[p], 128 + i, frame->linesize[p] * v->height / 2);
    // In the 1/30 time base, picture i is stamped at i/30 s, so 30 frames make 1 s.
    frame->pts = i;
    avcodec_send_frame(v, frame);
    drain(v, vs);
  }
  // A null frame flushes the encoder. Encoders with lookahead hand out their last packets only
  // then.
  avcodec_send_frame(v, nullptr);
  drain(v, vs);

  // All sound is encoded after all pictures. av_interleaved_write_frame buffers packets and writes
  // them in timestamp order across streams.
  AVFrame* sound = av_frame_alloc();
  // A frame_size of 0 means the encoder takes any size; 960 samples is 20 ms at 48 kHz.
  sound->nb_samples = a->frame_size ? a->frame_size : 960;
  sound->format = a->sample_fmt;
  av_channel_layout_copy(&sound->ch_layout, &a->ch_layout);
  av_frame_get_buffer(sound, 0);
  // 24000 samples at 48 kHz is 0.5 s. With 1024-sample frames, t runs 0, 1024, …, 23552, which
  // makes 24 frames; with 960 it makes exactly 25.
  for (int64_t t = 0; t < 24000; t += sound->nb_samples) {
    av_frame_make_writable(sound);
    // Planar formats have one plane per channel and packed ones only plane 0. All audio planes
    // share linesize[0], so each plane is cleared with that size.
    for (int p = 0; p < 8 && sound->data[p]; ++p) memset(sound->data[p], 0, sound->linesize[0]);
    sound->pts = t;
    avcodec_send_frame(a, sound);
    drain(a, as);
  }
  avcodec_send_frame(a, nullptr);
  drain(a, as);
  // Only the trailer's result decides success. It finishes the file, for example writing the index
  // of an mp4.
  bool ok = av_write_trailer(out) == 0;
  avio_closep(&out->pb);
  av_frame_free(&sound);
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&v);
  avcodec_free_context(&a);
  avformat_free_context(out);
  return ok;
}

// Decodes every stream of |path|: pictures and sound frames seen.
bool ReadMedia(const char* path, int* pictures, int* sounds) {
  *pictures = *sounds = 0;
  AVFormatContext* in = nullptr;
  if (avformat_open_input(&in, path, nullptr, nullptr) < 0) return false;
  // Probes packets so that each stream's codec parameters are filled in before decoders are made
  // from them.
  if (avformat_find_stream_info(in, nullptr) < 0) return false;
  std::vector<AVCodecContext*> decoders;
  for (unsigned i = 0; i < in->nb_streams; ++i) {
    // The decoder is chosen by codec id rather than by name, so the build's preferred decoder for
    // that id is tested.
    const AVCodec* codec = avcodec_find_decoder(in->streams[i]->codecpar->codec_id);
    AVCodecContext* c = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(c, in->streams[i]->codecpar);
    c->thread_count = 4;
    // The null check comes after allocation because avcodec_alloc_context3 also accepts a null
    // codec.
    if (!codec || avcodec_open2(c, codec, nullptr) < 0) return false;
    decoders.push_back(c);
  }
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  auto receive = [&](AVCodecContext* c) {
    while (avcodec_receive_frame(c, frame) == 0) {
      // Any stream that is not video is counted as sound.
      ++(c->codec_type == AVMEDIA_TYPE_VIDEO ? *pictures : *sounds);
      av_frame_unref(frame);
    }
  };
  while (av_read_frame(in, packet) == 0) {
    // There is one decoder per stream, pushed in stream order, so stream_index indexes |decoders|
    // directly.
    AVCodecContext* c = decoders[packet->stream_index];
    avcodec_send_packet(c, packet);
    av_packet_unref(packet);
    receive(c);
  }
  for (AVCodecContext* c : decoders) {
    // A null packet flushes the decoder. The receive call then collects frames held back by
    // threaded decoding.
    avcodec_send_packet(c, nullptr);
    receive(c);
    avcodec_free_context(&c);
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  avformat_close_input(&in);
  return true;
}

// Runs the kind of graph the edit module builds, reading |path| itself.
int FilterMedia(const char* path) {
  AVFilterGraph* graph = avfilter_graph_alloc();
  // The graph holds two separate chains joined by ';'. Each chain reads the file itself through
  // movie or amovie and ends in a sink, so no open pads remain. The 1 s test file, trimmed from
  // 0.1 s at 10 fps, gives about 9 pictures.
  std::string text = std::string("movie=filename=") + path +
                     ",trim=start=0.1,setpts=expr=PTS-STARTPTS,crop=w=300:h=200,"
                     "scale=w=160:h=-2,fps=fps=10,format=pix_fmts=rgba,buffersink;"
                     "amovie=filename=" + path +
                     ",atrim=start=0.1,asetpts=expr=PTS-STARTPTS,volume=0.5,"
                     "aformat=sample_fmts=s16:sample_rates=44100,abuffersink";
  AVFilterInOut* inputs = nullptr;
  AVFilterInOut* outputs = nullptr;
  if (avfilter_graph_parse2(graph, text.c_str(), &inputs, &outputs) < 0 ||
      avfilter_graph_config(graph, nullptr) < 0)
    return -1;
  int pictures = 0;
  AVFrame* frame = av_frame_alloc();
  // The parser names the filters itself, so the sinks are found by their filter name.
  for (unsigned i = 0; i < graph->nb_filters; ++i) {
    AVFilterContext* sink = graph->filters[i];
    if (strcmp(sink->filter->name, "buffersink") && strcmp(sink->filter->name, "abuffersink"))
      continue;
    bool video = strcmp(sink->filter->name, "buffersink") == 0;
    // Each call pulls frames through the chain from its movie source until end of stream or an
    // error. Because the two chains are independent, draining one fully before the other works.
    while (av_buffersink_get_frame(sink, frame) >= 0) {
      // Only RGBA pictures 160 wide are counted, so the count shows that crop, scale and format
      // all took effect. Audio frames are drained but not counted.
      if (video && frame->width == 160 && frame->format == AV_PIX_FMT_RGBA) ++pictures;
      av_frame_unref(frame);
    }
  }
  av_frame_free(&frame);
  avfilter_inout_free(&inputs);
  avfilter_inout_free(&outputs);
  avfilter_graph_free(&graph);
  return pictures;
}

void CheckMedia() {
  struct Case {
    const char* path;
    const char* video;
    const char* audio;
  } cases[] = {{"/tmp/check.mp4", "libx264", "aac"},
               {"/tmp/check.webm", "libvpx", "libopus"},
               {"/tmp/check9.webm", "libvpx-vp9", "libopus"}};
  for (const Case& c : cases) {
    const std::string name = std::string(c.video) + "+" + c.audio + " " + c.path;
    // Exactly 30 pictures must come back, so any frame dropped or repeated by an encoder or
    // decoder fails the check. Sound only needs at least one frame.
    Expect(WriteMedia(c.path, c.video, c.audio, 30), "encode " + name);
    int pictures = 0, sounds = 0;
    Expect(ReadMedia(c.path, &pictures, &sounds) && pictures == 30 && sounds > 0,
           "decode " + name + " (" + std::to_string(pictures) + " pictures, " +
               std::to_string(sounds) + " sound frames)");
  }
  // Reads the mp4 written by the loop above, so that case must run first. If the graph fails, -1
  // falls outside the accepted range.
  int filtered = FilterMedia("/tmp/check.mp4");
  Expect(filtered >= 7 && filtered <= 10,
         "filter graph (" + std::to_string(filtered) + " pictures)");
}

void CheckScalers() {
  // Only checks that a context can be built for a 64x48 YUV420P to 32x24 RGBA conversion.
  SwsContext* sws = sws_getContext(64, 48, AV_PIX_FMT_YUV420P, 32, 24, AV_PIX_FMT_RGBA,
                                   SWS_BILINEAR, nullptr, nullptr, nullptr);
  Expect(sws != nullptr, "swscale");
  sws_freeContext(sws);
  SwrContext* swr = nullptr;
  AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
  // With |swr| null, a new context is allocated. It converts 48 kHz planar float stereo to 44.1
  // kHz s16, as the filter graph's aformat does.
  swr_alloc_set_opts2(&swr, &stereo, AV_SAMPLE_FMT_S16, 44100, &stereo, AV_SAMPLE_FMT_FLTP,
                      48000, 0, nullptr);
  Expect(swr && swr_init(swr) == 0, "swresample");
  swr_free(&swr);
}

void CheckImages() {
  try {
    // Must run before any Magick object is made.
    Magick::InitializeMagick(nullptr);
    Magick::Image image(Magick::Geometry(64, 48), Magick::Color("orange"));
    for (const char* format : {"PNG", "JPEG", "GIF"}) {
      Magick::Blob blob;
      // Sets the coder that write uses. Reading the blob back detects the format from its bytes,
      // so a matching magick() proves the round trip through each coder.
      image.magick(format);
      image.write(&blob);
      Magick::Image back;
      back.read(blob);
      Expect(back.columns() == 64 && back.rows() == 48 && back.magick() == format,
             std::string("Magick++ ") + format + " (" + std::to_string(blob.length()) + " bytes)");
    }
    image.resize(Magick::Geometry(32, 24));
    image.quantizeColors(16);
    image.quantize();
    std::vector<unsigned char> rgba(32 * 24 * 4);
    // Exports the 32x24 picture as 8-bit RGBA into 3072 bytes. The orange image is opaque, so the
    // first pixel's alpha is 255.
    image.write(0, 0, 32, 24, "RGBA", Magick::CharPixel, rgba.data());
    Expect(rgba[3] == 255, "Magick++ resize, quantize, pixels");
    Magick::Image broken;
    bool thrown = false;
    try {
      // These 12 bytes are no known image format, so the read must throw and the exception must
      // reach this handler.
      broken.read(Magick::Blob("not an image", 12));
    } catch (const Magick::Exception&) {
      thrown = true;
    }
    Expect(thrown, "Magick++ exception caught");
  } catch (const std::exception& e) {
    Expect(false, std::string("Magick++: ") + e.what());
  }
}

// Holds a GIF in memory. The writer appends to |bytes|, and the reader advances |read| through
// them.
struct Memory {
  std::vector<GifByteType> bytes;
  size_t read = 0;
};

int GifWrite(GifFileType* gif, const GifByteType* data, int length) {
  auto* memory = static_cast<Memory*>(gif->UserData);
  // Returns |length| so that giflib sees every byte written.
  memory->bytes.insert(memory->bytes.end(), data, data + length);
  return length;
}

int GifRead(GifFileType* gif, GifByteType* data, int length) {
  auto* memory = static_cast<Memory*>(gif->UserData);
  // Clamps to the bytes left, so at the end of the data a short count, possibly 0, is returned.
  int n = std::min<int>(length, memory->bytes.size() - memory->read);
  memcpy(data, memory->bytes.data() + memory->read, n);
  memory->read += n;
  return n;
}

void CheckGif() {
  Memory memory;
  int error = 0;
  GifFileType* out = EGifOpen(&memory, GifWrite, &error);
  GifColorType colors[2] = {{0, 0, 0}, {255, 255, 255}};
  ColorMapObject* map = GifMakeMapObject(2, colors);
  // Declares an 8x8 screen with colour resolution 1, background index 0 and the two-colour global
  // map.
  EGifPutScreenDesc(out, 8, 8, 1, 0, map);
  // Not interlaced, and the null local map means the global one is used.
  EGifPutImageDesc(out, 0, 0, 8, 8, false, nullptr);
  GifPixelType line[8] = {0, 1, 0, 1, 0, 1, 0, 1};
  for (int y = 0; y < 8; ++y) EGifPutLine(out, line, 8);
  EGifCloseFile(out, &error);
  GifFreeMapObject(map);
  GifFileType* in = DGifOpen(&memory, GifRead, &error);
  // DGifSlurp reads the whole file; one image and a width of 8 confirm the round trip.
  bool ok = in && DGifSlurp(in) == GIF_OK && in->ImageCount == 1 && in->SWidth == 8;
  DGifCloseFile(in, &error);
  Expect(ok, "giflib (" + std::to_string(memory.bytes.size()) + " bytes)");
}

void CheckSmallOnes() {
  // 10000 equal characters compress to very little, so a packed size under 100 shows that deflate
  // actually ran.
  std::string text(10000, 'k');
  // compressBound gives the worst-case size; compress then shrinks |packed_size| to the real
  // length.
  uLongf packed_size = compressBound(text.size());
  std::vector<Bytef> packed(packed_size);
  compress(packed.data(), &packed_size, reinterpret_cast<const Bytef*>(text.data()), text.size());
  std::string back(text.size(), '\0');
  uLongf back_size = back.size();
  uncompress(reinterpret_cast<Bytef*>(&back[0]), &back_size, packed.data(), packed_size);
  Expect(back == text && packed_size < 100, "zlib " + std::string(zlibVersion()));
  // The runtime library must be at least 1.6.0 (10600), while the name printed is the header's
  // version string.
  Expect(png_access_version_number() >= 10600, "libpng " PNG_LIBPNG_VER_STRING);
  jpeg_compress_struct jpeg;
  jpeg_error_mgr errors;
  // libjpeg's standard error handler exits the process on failure, so reaching the Expect(true)
  // means creation worked.
  jpeg.err = jpeg_std_error(&errors);
  jpeg_create_compress(&jpeg);
  jpeg_destroy_compress(&jpeg);
  Expect(true, "libjpeg");

  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errs;
  std::istringstream in(R"({"a": [1, 2, {"b": "c"}]})");
  bool parsed = Json::parseFromStream(builder, in, &value, &errs);
  bool thrown = false;
  try {
    // "a" holds an array, so asInt throws Json::LogicError. This checks that the library's
    // exceptions are caught here.
    value["a"].asInt();
  } catch (const Json::LogicError&) {
    thrown = true;
  }
  Expect(parsed && value["a"][2]["b"].asString() == "c" && thrown, "jsoncpp, exception caught");

  vpx_codec_enc_cfg_t config;
  // Default encoder configs for VP8 and VP9 must be available, and both decoder interfaces must
  // exist.
  Expect(vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &config, 0) == VPX_CODEC_OK &&
             vpx_codec_enc_config_default(vpx_codec_vp9_cx(), &config, 0) == VPX_CODEC_OK &&
             vpx_codec_vp8_dx() && vpx_codec_vp9_dx(),
         std::string("libvpx ") + vpx_codec_version_str());
  boost::optional<int> maybe;
  Expect(!maybe && boost::make_optional(3).value() == 3, "boost optional");
}

}  // namespace

// Every check runs even after earlier failures, and the exit status is 1 if any Expect failed.
int main() {
  CheckComponents();
  CheckScalers();
  CheckMedia();
  CheckImages();
  CheckGif();
  CheckSmallOnes();
  printf("%s\n", failures ? "check failed" : "check passed");
  return failures ? 1 : 0;
}
