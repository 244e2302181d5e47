#ifndef KELMORA_TESTS_SRC_BROWSER_SCENE_H_
#define KELMORA_TESTS_SRC_BROWSER_SCENE_H_

// The scene that scripts/record_browser_fixtures.py records with Chromium's
// MediaRecorder (tests/fixtures/browser/), measured again in any file made
// from it: when the flashes and beeps begin, with the sound laid out by its
// timestamps or back to back as players play it; when each picture starts
// and which it is; and the colours of the flat patches as RGB after the
// range and matrix tags.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

// Before the image library, whose headers hide the C assertion.
#include <gtest/gtest.h>
#include <Magick++.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include "media_test_support.h"

namespace kelmora {
namespace testing_support {

inline std::string BrowserFixture(const std::string& name) {
  return std::string(KELMORA_SOURCE_DIR) + "/tests/fixtures/browser/" + name;
}

// Places in the 640 x 360 scene, as fractions of the picture: the flash
// box, and the flat patches (background 32, mid grey 128, the colour 200,
// 60, 40, near-white 235, near-black 16).
struct ScenePatch {
  double x, y;
};
constexpr double kFlashX = 170.0 / 640, kFlashY = 180.0 / 360;
// Each picture's number, modulo 256, in eight squares, lowest bit first.
constexpr double kNumberX = 370.0 / 640, kNumberStepX = 30.0 / 640, kNumberY = 328.0 / 360;
const ScenePatch kScenePatches[] = {
    {610.0 / 640, 180.0 / 360}, {410.0 / 640, 90.0 / 360},  {530.0 / 640, 90.0 / 360},
    {410.0 / 640, 250.0 / 360}, {530.0 / 640, 250.0 / 360},
};

struct SceneMeasure {
  std::vector<double> flashes_ms;  // first picture of each flash
  // Beep onsets, in ms, with the sound laid out two ways: played back to
  // back from the first timestamp on, as players play a track; and at its
  // timestamps smoothed, each packet's time taken from where its
  // neighbours' timestamps put the sound. A recorder's sound is
  // contiguous, so a packet stamped 9 ms early between two stamped late is
  // jitter of the stamps, while a lasting step is a gap.
  std::vector<double> played_beeps_ms;
  std::vector<double> smoothed_beeps_ms;
  std::vector<double> pictures_ms;  // every picture, in output order
  std::vector<int> numbers;         // the number each picture shows
  double video_end_ms = 0;          // last picture's start + its duration
  double audio_end_ms = 0;          // by the last packet's timestamp
  double played_audio_end_ms = 0;   // back to back
  int key_pictures = 0;
  // Of the first picture: each patch's RGB, as a browser shows it.
  std::vector<std::array<int, 3>> patches;
  AVColorRange range = AVCOL_RANGE_UNSPECIFIED;
};

// RGB of an 8-bit 4:2:0 picture's 9 x 9 block around (fx, fy), after the
// picture's range and matrix tags (BT.601 when it has none).
inline std::array<int, 3> ShownRgb(const AVFrame* frame, double fx, double fy) {
  const int cx = static_cast<int>(fx * frame->width), cy = static_cast<int>(fy * frame->height);
  double y = 0, u = 0, v = 0;
  int n = 0;
  for (int dy = -4; dy <= 4; ++dy) {
    for (int dx = -4; dx <= 4; ++dx, ++n) {
      const int px = cx + dx, py = cy + dy;
      y += frame->data[0][py * frame->linesize[0] + px];
      u += frame->data[1][(py / 2) * frame->linesize[1] + px / 2];
      v += frame->data[2][(py / 2) * frame->linesize[2] + px / 2];
    }
  }
  y /= n;
  u = u / n - 128;
  v = v / n - 128;
  const bool full = frame->color_range == AVCOL_RANGE_JPEG || frame->format == AV_PIX_FMT_YUVJ420P;
  if (!full) {
    y = (y - 16) * 255.0 / 219;
    u *= 255.0 / 224;
    v *= 255.0 / 224;
  }
  const bool bt709 = frame->colorspace == AVCOL_SPC_BT709;
  const double kr = bt709 ? 0.2126 : 0.299, kb = bt709 ? 0.0722 : 0.114, kg = 1 - kr - kb;
  const double r = y + 2 * (1 - kr) * v;
  const double b = y + 2 * (1 - kb) * u;
  const double g = (y - kr * r - kb * b) / kg;
  auto clip = [](double c) { return static_cast<int>(std::lround(std::min(255.0, std::max(0.0, c)))); };
  return {clip(r), clip(g), clip(b)};
}

inline SceneMeasure MeasureScene(const std::string& path) {
  SceneMeasure m;
  bool white = false;
  // Per audio frame: its timestamp and the samples before it (ms both);
  // per onset: its frame and its time from that frame's start.
  std::vector<double> frame_ms, before_ms;
  std::vector<std::pair<size_t, double>> onsets;
  double sound_ms = 0;           // samples so far, in ms
  double last_loud_ms = -1e9;    // back to back
  FileInfo info = DecodeFile(path, [&](const StreamInfo& s, const AVFrame* frame) {
    const double ms = frame->best_effort_timestamp * av_q2d(s.time_base) * 1000;
    if (s.type == AVMEDIA_TYPE_VIDEO) {
      if (frame->format != AV_PIX_FMT_YUV420P && frame->format != AV_PIX_FMT_YUVJ420P) {
        ADD_FAILURE() << "unexpected pixel format " << frame->format;
        return;
      }
      // A browser takes the container's colour description first.
      AVFrame tagged = *frame;
      if (s.color_range != AVCOL_RANGE_UNSPECIFIED) tagged.color_range = s.color_range;
      if (s.color_space != AVCOL_SPC_UNSPECIFIED) tagged.colorspace = s.color_space;
      m.pictures_ms.push_back(ms);
      int number = 0;
      for (int bit = 0; bit < 8; ++bit) {
        if (ShownRgb(&tagged, kNumberX + bit * kNumberStepX, kNumberY)[1] > 128) number |= 1 << bit;
      }
      m.numbers.push_back(number);
      m.video_end_ms =
          std::max(m.video_end_ms, ms + frame->pkt_duration * av_q2d(s.time_base) * 1000);
      if (frame->key_frame) ++m.key_pictures;
      if (m.patches.empty()) {
        m.range = frame->format == AV_PIX_FMT_YUVJ420P ? AVCOL_RANGE_JPEG : tagged.color_range;
        for (const ScenePatch& patch : kScenePatches) {
          m.patches.push_back(ShownRgb(&tagged, patch.x, patch.y));
        }
      }
      const bool now_white = ShownRgb(&tagged, kFlashX, kFlashY)[1] > 128;
      if (now_white && !white) m.flashes_ms.push_back(ms);
      white = now_white;
    } else if (s.type == AVMEDIA_TYPE_AUDIO) {
      frame_ms.push_back(ms);
      before_ms.push_back(sound_ms);
      for (int i = 0; i < frame->nb_samples; ++i) {
        float sample = 0;
        if (!FirstChannelSample(frame, i, &sample)) {
          ADD_FAILURE() << "unexpected sample format " << frame->format;
          return;
        }
        // A beep begins after at least 100 ms of quiet.
        const double at = sound_ms + i * 1000.0 / frame->sample_rate;
        if (std::fabs(sample) > 0.1) {
          if (at - last_loud_ms > 100) onsets.push_back({frame_ms.size() - 1, at - sound_ms});
          last_loud_ms = at;
        }
      }
      sound_ms += frame->nb_samples * 1000.0 / frame->sample_rate;
      m.audio_end_ms = std::max(m.audio_end_ms, ms + frame->nb_samples * 1000.0 / frame->sample_rate);
    }
  });
  EXPECT_TRUE(info.opened) << path;
  if (frame_ms.empty()) return m;
  m.played_audio_end_ms = frame_ms[0] + sound_ms;
  // Where each frame's timestamp puts the sound's start, and the median of
  // that over the frame and three neighbours on each side.
  std::vector<double> shift(frame_ms.size());
  for (size_t i = 0; i < frame_ms.size(); ++i) shift[i] = frame_ms[i] - before_ms[i];
  for (const auto& onset : onsets) {
    const size_t k = onset.first;
    m.played_beeps_ms.push_back(frame_ms[0] + before_ms[k] + onset.second);
    // Means of neighbouring pairs cancel a jitter that alternates; their
    // median keeps a step where one pair straddles it.
    std::vector<double> near;
    for (size_t j = k >= 3 ? k - 3 : 0; j + 1 < shift.size() && j < k + 3; ++j) {
      near.push_back((shift[j] + shift[j + 1]) / 2);
    }
    if (near.empty()) near.push_back(shift[k]);
    std::nth_element(near.begin(), near.begin() + near.size() / 2, near.end());
    m.smoothed_beeps_ms.push_back(near[near.size() / 2] + before_ms[k] + onset.second);
  }
  return m;
}

// An animated GIF as browsers play it: each picture from the sum of the
// delays before it on, a delay below 2 cs taken as 10 cs.
struct GifMeasure {
  std::vector<int> delays_cs;
  std::vector<double> starts_ms;  // when each picture is shown
  std::vector<int> numbers;       // the number each picture shows
  std::vector<double> flashes_ms;
  double length_ms = 0;
  std::vector<std::array<int, 3>> patches;  // of the first picture
};

inline GifMeasure MeasureGif(const std::string& path) {
  GifMeasure m;
  std::list<Magick::Image> frames;
  std::list<Magick::Image> whole;
  try {
    Magick::readImages(&frames, path);
    Magick::coalesceImages(&whole, frames.begin(), frames.end());
  } catch (const Magick::Exception& e) {
    ADD_FAILURE() << path << ": " << e.what();
    return m;
  }
  auto rgb = [](const Magick::Image& image, double fx, double fy) {
    const Magick::ColorRGB c = image.pixelColor(static_cast<ssize_t>(fx * image.columns()),
                                                static_cast<ssize_t>(fy * image.rows()));
    return std::array<int, 3>{static_cast<int>(std::lround(c.red() * 255)),
                              static_cast<int>(std::lround(c.green() * 255)),
                              static_cast<int>(std::lround(c.blue() * 255))};
  };
  bool white = false;
  for (const Magick::Image& image : whole) {
    if (m.patches.empty()) {
      for (const ScenePatch& patch : kScenePatches) m.patches.push_back(rgb(image, patch.x, patch.y));
    }
    int number = 0;
    for (int bit = 0; bit < 8; ++bit) {
      if (rgb(image, kNumberX + bit * kNumberStepX, kNumberY)[1] > 128) number |= 1 << bit;
    }
    m.numbers.push_back(number);
    m.starts_ms.push_back(m.length_ms);
    const bool now_white = rgb(image, kFlashX, kFlashY)[1] > 128;
    if (now_white && !white) m.flashes_ms.push_back(m.length_ms);
    white = now_white;
    const int delay = static_cast<int>(image.animationDelay());
    m.delays_cs.push_back(delay);
    m.length_ms += (delay < 2 ? 10 : delay) * 10.0;
  }
  return m;
}

// Each beep's offset from the flash nearest before it (flash - 50 ms at
// most: a beep may lead its picture a little), in ms.
inline std::vector<double> BeepOffsets(const SceneMeasure& m,
                                       const std::vector<double>& beeps_ms) {
  std::vector<double> offsets;
  for (double beep : beeps_ms) {
    double best = NAN;
    for (double flash : m.flashes_ms) {
      if (flash <= beep + 50 && (std::isnan(best) || flash > best)) best = flash;
    }
    if (!std::isnan(best)) offsets.push_back(beep - best);
  }
  return offsets;
}

}  // namespace testing_support
}  // namespace kelmora

#endif  // KELMORA_TESTS_SRC_BROWSER_SCENE_H_
