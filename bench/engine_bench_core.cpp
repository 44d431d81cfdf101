// Engine core throughput on the reference configuration R (or the main job's ersst / hourly
// models of engine_bench.py), without Python in the loop.
// Usage: engine_bench_core [threads] [batch] [reps] [R|ersst|hourly] [gap_us]
// gap_us: the caller works this long between steps (as a training loop's own code does, so
// the workers go to sleep between steps); the figures count the steps only.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "encoder/native_trainer/engine.h"

using namespace dz_trainer;

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 1;
  const size_t batch = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 262144;
  const int reps = argc > 3 ? std::atoi(argv[3]) : 5;
  ModelConfig c;
  c.n_bands = 1;
  c.xy = {262144, 16, 16, 1.5, 2};
  c.t = {262144, 8, 8, 1.5, 2};
  c.spatial_scale = 1;
  c.decoder_hidden = 64;
  c.n_hidden_layers = 2;
  const std::string model = argc > 4 ? argv[4] : "R";
  if (model == "ersst" || model == "hourly") {
    const bool ersst = model == "ersst";
    c.mode = TemporalMode::Latent;
    c.temporal_mode_name = "latent";
    c.xy = {ersst ? 1024 : 256, 8, ersst ? 9 : 6, 1.5, 2};
    c.t = {ersst ? 4096 : 512, 4, ersst ? 6 : 9, 2.0, 16};
    c.spatial_scale = ersst ? 1.0 : 20.897959183673468;
    c.decoder_hidden = 32;
  } else if (model != "R") {
    std::fprintf(stderr, "unknown model %s (R, ersst or hourly)\n", model.c_str());
    return 2;
  }
  Engine e(c, threads);
  std::mt19937_64 gen(1);
  std::uniform_real_distribution<double> ud(0, 1);
  std::vector<double> u(e.n_params());
  for (auto& x : u) x = ud(gen);
  e.set_initial_weights(u.data());
  std::vector<float> coords(3 * batch), targets(batch), out(batch);
  for (auto& x : coords) x = static_cast<float>(ud(gen));
  for (size_t i = 0; i < batch; ++i) targets[i] = coords[3 * i] * coords[3 * i + 1];
  auto now = [] { return std::chrono::steady_clock::now(); };
  e.train_batch(coords.data(), targets.data(), batch, 1e-3f);
  e.forward(coords.data(), batch, out.data());
  auto t0 = now();
  const double gap = argc > 5 ? std::atof(argv[5]) * 1e-6 : 0.0;
  double gaps = 0.0;
  for (int r = 0; r < reps; ++r) {
    e.train_batch(coords.data(), targets.data(), batch, 1e-3f);
    if (gap > 0) {
      const auto g0 = now();
      while (std::chrono::duration<double>(now() - g0).count() < gap) {
      }
      gaps += std::chrono::duration<double>(now() - g0).count();
    }
  }
  auto t1 = now();
  for (int r = 0; r < reps; ++r) e.forward(coords.data(), batch, out.data());
  auto t2 = now();
  const double tt = (std::chrono::duration<double>(t1 - t0).count() - gaps) / reps;
  const double tf = std::chrono::duration<double>(t2 - t1).count() / reps;
  std::printf(
      "%s threads=%d batch=%zu kernel=%s: train %.0f samples/s (%.1f ms/step), forward %.0f samples/s (%.1f ms), ratio "
      "%.2f\n",
      model.c_str(), threads, batch, e.kernel_name(), batch / tt, tt * 1e3, batch / tf, tf * 1e3, tt / tf);
  return 0;
}
