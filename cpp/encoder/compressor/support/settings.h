// The settings of the training drivers and of the model set-up, each named once,
// in the tables below. A table lists its settings in binding order as
//
//   X(name, kind, default)
//
//   name     the Python keyword: the argument name of the bindings, the field of the
//            argument record and the key of the keyword map handed to a driver
//   kind     the Python type the setting is read as (Kind below)
//   default  the Python default where a binding has one, kRequired where it has none
//
// From one table come, without writing a name again:
//   - the argument records (FitArguments, ResidentPoolArguments, ModelSettings): one
//     py::object field per setting, holding what the caller passed;
//   - the keyword map a record is handed on with (`as_kwargs`, in table order);
//   - the pybind11 argument lists (DZ_SETTING_ARG with the defaults,
//     DZ_SETTING_KEYWORD without) and the callable a binding wraps (`entry`),
//     which collects the bound arguments into the record.
//
// Adding a setting is one line in its table (plus the code that uses it); every
// binding, record and keyword map that lists the table follows.
//
// The records keep the objects the caller passed: `fit` hands them on unchanged,
// and each driver checks and converts them at its own point of the run, where it
// always has (the typed values are in FitSettings, training.cpp and
// pools_streaming.cpp). The model set-up keeps them too: the configuration record
// stores most of them as they were given.
#pragma once

#include "../common.h"
#include "../training_schedule.h"
#include "py_int.h"

#include <cstddef>
#include <utility>

namespace dz {
namespace settings {

// The Python type a setting is read as; `normalised` converts to it.
enum class Kind {
  Int,          // int(x)
  Float,        // float(x)
  Bool,         // bool(x)
  Text,         // str (compared case-insensitively where a driver says so)
  FloatOrNone,  // None, or float(x)
  Object,       // any object, passed on as it is (arrays, tuples, ...)
};

// No default: the binding requires the argument.
struct Required {};
inline constexpr Required kRequired{};

// The setting as its kind's Python value: int(x), float(x) or bool(x); text and
// other objects unchanged, and None stays None for FloatOrNone.
inline py::object normalised(Kind kind, const py::object& value) {
  switch (kind) {
    case Kind::Int:
      return py_int(value);
    case Kind::Float:
      return py::float_(to_double(value));
    case Kind::Bool:
      return py::bool_(truth(value));
    case Kind::FloatOrNone:
      return value.is_none() ? value : py::object(py::float_(to_double(value)));
    case Kind::Text:
    case Kind::Object:
      break;
  }
  return value;
}

// One pybind11 argument: arg("name") = default, or arg("name") when it is required.
inline py::arg binding_arg(const char* name, Required) { return py::arg(name); }
template <class T>
py::arg_v binding_arg(const char* name, T&& value) {
  return py::arg(name) = std::forward<T>(value);
}

template <std::size_t>
using Object = py::object;

// The callable a binding wraps: it takes self and one object per field of
// `Record` (then `Extra` more objects) and calls fn(self, record, extra...).
template <class Record, std::size_t Extra = 0, class Fn, std::size_t... I, std::size_t... J>
auto entry(Fn fn, std::index_sequence<I...>, std::index_sequence<J...>) {
  return [fn](py::object self, Object<I>... fields, Object<J>... extra) -> py::object {
    return fn(std::move(self), Record{std::move(fields)...}, std::move(extra)...);
  };
}
template <class Record, std::size_t Extra = 0, class Fn>
auto entry(Fn fn) {
  return entry<Record, Extra>(fn, std::make_index_sequence<Record::kCount>(), std::make_index_sequence<Extra>());
}

}  // namespace settings
}  // namespace dz

// ---- generators -----------------------------------------------------------------

// An argument of a binding, with its default (or required when the table says so).
#define DZ_SETTING_ARG(name, kind, dflt) ::dz::settings::binding_arg(#name, dflt),
// An argument of a binding without its default (a driver's required keyword).
#define DZ_SETTING_KEYWORD(name, kind, dflt) ::pybind11::arg(#name),
// Pieces of a record.
#define DZ_SETTING_FIELD(name, kind, dflt) ::pybind11::object name;
#define DZ_SETTING_COUNT(name, kind, dflt) +1
#define DZ_SETTING_KWARG(name, kind, dflt) kw[#name] = name;
// `record.name = normalised(kind, given.name);` for the settings of a table.
#define DZ_SETTING_NORMALISED(name, kind, dflt) \
  record.name = ::dz::settings::normalised(::dz::settings::Kind::kind, given.name);
// `fn("name", kind, record.name);` for the settings of a table, in order.
#define DZ_SETTING_VISIT(name, kind, dflt) fn(#name, ::dz::settings::Kind::kind, record.name);

// A record of one py::object per setting of TABLE, with its keyword map.
#define DZ_SETTINGS_RECORD(Record, TABLE)                            \
  struct Record {                                                    \
    TABLE(DZ_SETTING_FIELD)                                          \
    static constexpr std::size_t kCount = 0 TABLE(DZ_SETTING_COUNT); \
    ::pybind11::dict as_kwargs() const {                             \
      ::pybind11::dict kw;                                           \
      TABLE(DZ_SETTING_KWARG)                                        \
      return kw;                                                     \
    }                                                                \
  }

// ---- the fit settings -------------------------------------------------------------
//
// `fit` binds them with these defaults (then force_zero_training); `_fit_native` and
// `_fit_native_streaming` take them as required keywords, in this order.

// Length and rate of the run.
#define DZ_FIT_RUN_SETTINGS(X) \
  X(epochs, Int, 100)          \
  X(batch_size, Int, 524288)   \
  X(lr, Float, 0.01)

// The loss.
#define DZ_FIT_LOSS_SETTINGS(X)               \
  X(lr_hash, FloatOrNone, ::pybind11::none()) \
  X(loss_type, Text, "mse")

// Early stop and importance sampling.
#define DZ_FIT_SCHEDULE_SETTINGS(X)          \
  X(early_stop, Bool, true)                  \
  X(early_stop_patience, Int, 10)            \
  X(early_stop_min_delta_rel, Float, 0.0001) \
  X(early_stop_warmup_epochs, Int, 5)        \
  X(early_stop_ema_alpha, Float, 0.3)        \
  X(importance_sampling, Bool, false)        \
  X(imp_warmup_frac, Float, 0.1)             \
  X(imp_alpha, Float, 1.0)                   \
  X(imp_refresh_epochs, Int, 5)

// The step floor: a run plans the steps of its epochs, and at least min_steps.
#define DZ_FIT_BUDGET_SETTINGS(X) X(min_steps, Int, ::dz::kMinPlannedSteps)

#define DZ_FIT_SETTINGS(X) \
  DZ_FIT_RUN_SETTINGS(X) DZ_FIT_LOSS_SETTINGS(X) DZ_FIT_SCHEDULE_SETTINGS(X) DZ_FIT_BUDGET_SETTINGS(X)

// `fit` only, after the settings; accepted and not used.
#define DZ_FIT_CALL_EXTRAS(X) X(force_zero_training, Object, ::pybind11::none())

// ---- the resident-pool driver ---------------------------------------------------------
//
// `_fit_native_resident_pools` takes required keywords: the run settings, the training
// tables, the schedule settings, then its own sizes.

#define DZ_RESIDENT_POOL_TABLES(X)                      \
  X(values, Object, ::dz::settings::kRequired)          \
  X(valid_positions, Object, ::dz::settings::kRequired) \
  X(spatial_coords, Object, ::dz::settings::kRequired)  \
  X(time_values, Object, ::dz::settings::kRequired)     \
  X(spatial_size, Int, ::dz::settings::kRequired)       \
  X(resident_capacity, Int, ::dz::settings::kRequired)

#define DZ_RESIDENT_POOL_SIZES(X)                          \
  X(pool_bytes_per_sample, Int, ::dz::settings::kRequired) \
  X(rrmse_scale, FloatOrNone, ::dz::settings::kRequired)

#define DZ_RESIDENT_POOL_ARGUMENTS(X) \
  DZ_FIT_RUN_SETTINGS(X) DZ_RESIDENT_POOL_TABLES(X) DZ_FIT_SCHEDULE_SETTINGS(X) DZ_RESIDENT_POOL_SIZES(X)

// ---- the model set-up (build_zolv_model) -------------------------------------------------

// The encodings and the decoder: required, and stored in the configuration as given.
#define DZ_MODEL_NETWORK_SETTINGS(X)                       \
  X(xy_hash_size, Int, ::dz::settings::kRequired)          \
  X(xy_base_resolution, Int, ::dz::settings::kRequired)    \
  X(xy_n_levels, Int, ::dz::settings::kRequired)           \
  X(xy_per_level_scale, Float, ::dz::settings::kRequired)  \
  X(xy_features_per_level, Int, ::dz::settings::kRequired) \
  X(t_hash_size, Int, ::dz::settings::kRequired)           \
  X(t_base_resolution, Int, ::dz::settings::kRequired)     \
  X(t_n_levels, Int, ::dz::settings::kRequired)            \
  X(t_per_level_scale, Float, ::dz::settings::kRequired)   \
  X(t_features_per_level, Int, ::dz::settings::kRequired)  \
  X(spatial_scale, Float, ::dz::settings::kRequired)       \
  X(decoder_hidden, Int, ::dz::settings::kRequired)        \
  X(n_hidden_layers, Int, ::dz::settings::kRequired)

// Deformation, temporal encoding and block size.
#define DZ_MODEL_SHAPE_SETTINGS(X)                    \
  X(enable_deformation, Bool, false)                  \
  X(ref_t_for_deformation, Float, -1.0)               \
  X(disable_temporal, Bool, false)                    \
  X(block_size, Object, ::pybind11::make_tuple(1, 1)) \
  X(temporal_mode, Text, "hash3d")

// The code and 1-D temporal encodings: accepted, not part of the configuration.
#define DZ_MODEL_EXTRA_ENCODING_SETTINGS(X)              \
  X(code_hash_size, Object, ::pybind11::none())          \
  X(code_base_resolution, Object, ::pybind11::none())    \
  X(code_n_levels, Object, ::pybind11::none())           \
  X(code_per_level_scale, Object, ::pybind11::none())    \
  X(code_features_per_level, Object, ::pybind11::none()) \
  X(t1d_hash_size, Object, ::pybind11::none())           \
  X(t1d_base_resolution, Object, ::pybind11::none())     \
  X(t1d_n_levels, Object, ::pybind11::none())            \
  X(t1d_per_level_scale, Object, ::pybind11::none())     \
  X(t1d_features_per_level, Object, ::pybind11::none())

#define DZ_MODEL_SETTINGS(X) DZ_MODEL_NETWORK_SETTINGS(X) DZ_MODEL_SHAPE_SETTINGS(X) DZ_MODEL_EXTRA_ENCODING_SETTINGS(X)

namespace dz {

// What the caller passed to `fit`, `_fit_native` and `_fit_native_streaming`.
DZ_SETTINGS_RECORD(FitArguments, DZ_FIT_SETTINGS);

// The keywords of `_fit_native_resident_pools`.
DZ_SETTINGS_RECORD(ResidentPoolArguments, DZ_RESIDENT_POOL_ARGUMENTS);

// The arguments of build_zolv_model, as the caller passed them.
DZ_SETTINGS_RECORD(ModelSettings, DZ_MODEL_SETTINGS);

// Arguments `fit` takes after the settings.
inline constexpr std::size_t kFitCallExtraCount = 0 DZ_FIT_CALL_EXTRAS(DZ_SETTING_COUNT);

}  // namespace dz
