// The settings tables: bindings, records and keyword maps that come from one list.
#include <gtest/gtest.h>

#include <pybind11/embed.h>

#include <string>
#include <vector>

#include "encoder/compressor/support/settings.h"

namespace py = pybind11;

namespace {

// Python dicts iterate in insertion order, so the result shows the order in which the keyword map
// was filled.
std::vector<std::string> keys_of(const py::dict& d) {
  std::vector<std::string> keys;
  for (auto item : d) keys.push_back(py::str(item.first).cast<std::string>());
  return keys;
}

// Calls fn(self, **kwargs) and returns the TypeError text, or "" when it did not raise one.
std::string type_error_of(const py::object& fn, const py::object& self, const py::dict& kwargs) {
  try {
    fn(self, **kwargs);
  } catch (py::error_already_set& e) {
    // Only a TypeError, which Python raises for a bad argument list, becomes text; anything else
    // is rethrown and fails the test.
    if (e.matches(PyExc_TypeError)) return py::str(e.value()).cast<std::string>();
    throw;
  }
  return "";
}

// The expected table order, spelled out by hand so that a reordered, renamed or dropped setting in
// the macro table fails the comparison.
const std::vector<std::string> kFitNames = {"epochs",
                                            "batch_size",
                                            "lr",
                                            "lr_hash",
                                            "loss_type",
                                            "early_stop",
                                            "early_stop_patience",
                                            "early_stop_min_delta_rel",
                                            "early_stop_warmup_epochs",
                                            "early_stop_ema_alpha",
                                            "importance_sampling",
                                            "imp_warmup_frac",
                                            "imp_alpha",
                                            "imp_refresh_epochs",
                                            "min_steps"};

}  // namespace

TEST(Settings, BindingsRecordsAndKeywordMapsFollowTheTables) {
  // Declared before every Python object in the test, so it is destroyed last; releasing an object
  // after the interpreter has ended would be invalid.
  py::scoped_interpreter interpreter;
  EXPECT_EQ(dz::FitArguments::kCount, 15u);
  EXPECT_EQ(dz::ResidentPoolArguments::kCount, 20u);
  EXPECT_EQ(dz::ModelSettings::kCount, 28u);

  // A driver binding: every setting a required keyword; the record holds the
  // caller's objects, and its keyword map lists them in table order.
  py::dict seen;
  // The settings macro puts a comma after each argument it expands to, which is why none stands
  // before the name. The lambda captures by reference, so seen holds the latest call's keyword
  // map.
  py::cpp_function driver(dz::settings::entry<dz::FitArguments>([&](py::object self, const dz::FitArguments& s) {
                            seen = s.as_kwargs();
                            return self;
                          }),
                          py::arg("self"), py::kw_only(), DZ_FIT_SETTINGS(DZ_SETTING_KEYWORD) py::name("driver"));
  py::dict given;
  std::vector<py::object> objects;
  // Passing the keywords backwards shows that the map's order comes from the table and not from
  // the call.
  for (auto it = kFitNames.rbegin(); it != kFitNames.rend(); ++it) {  // keywords in reverse order
    // Each setting gets its own empty list. They all compare equal, so only the identity check
    // further down can tell whether two were swapped or one was copied.
    objects.push_back(py::list());
    given[py::str(*it)] = objects.back();
  }
  py::object self = py::str("self");
  EXPECT_TRUE(driver(self, **given).is(self));
  EXPECT_EQ(keys_of(seen), kFitNames);
  for (size_t i = 0; i < kFitNames.size(); ++i)
    EXPECT_TRUE(seen[py::str(kFitNames[i])].is(given[py::str(kFitNames[i])])) << kFitNames[i];
  // a missing keyword and a positional setting are refused
  py::dict missing = given.attr("copy")();
  // Works on a copy, since the complete dict is used again just below to show that the same call
  // succeeds with the keyword present.
  PyDict_DelItemString(missing.ptr(), "imp_alpha");
  EXPECT_NE(type_error_of(driver, self, missing), "");
  EXPECT_EQ(type_error_of(driver, self, given), "");
  EXPECT_THROW(driver(self, 1), py::error_already_set);

  // The entry binding: the table's defaults, then the extra argument.
  py::object extra_seen;
  // The template argument 1 announces one argument beyond the table, which reaches the lambda
  // after the record.
  py::cpp_function fit(
      dz::settings::entry<dz::FitArguments, 1>([&](py::object, const dz::FitArguments& s, py::object extra) {
        seen = s.as_kwargs();
        extra_seen = extra;
        return py::none();
      }),
      py::arg("self"), DZ_FIT_SETTINGS(DZ_SETTING_ARG) DZ_FIT_CALL_EXTRAS(DZ_SETTING_ARG) py::name("fit"));
  // The positional 20 lands in the first setting, epochs; all the others take the defaults checked
  // below.
  fit(self, 20);
  EXPECT_EQ(seen["epochs"].cast<int>(), 20);
  EXPECT_EQ(seen["batch_size"].cast<long long>(), 524288);
  EXPECT_EQ(seen["lr"].cast<double>(), 0.01);
  EXPECT_TRUE(seen["lr_hash"].is_none());
  EXPECT_EQ(seen["loss_type"].cast<std::string>(), "mse");
  // Comparing with the True singleton is stricter than a truth test: an integer 1 would fail.
  EXPECT_TRUE(py::object(seen["early_stop"]).is(py::bool_(true)));
  EXPECT_TRUE(py::object(seen["importance_sampling"]).is(py::bool_(false)));
  EXPECT_EQ(seen["early_stop_min_delta_rel"].cast<double>(), 0.0001);
  EXPECT_EQ(seen["imp_refresh_epochs"].cast<int>(), 5);
  EXPECT_EQ(seen["min_steps"].cast<long long>(), 2005);
  EXPECT_TRUE(extra_seen.is_none());
  // The extra argument can be given by its own keyword, and it stays out of the settings record.
  fit(self, py::arg("force_zero_training") = true);
  EXPECT_TRUE(extra_seen.is(py::bool_(true)));

  // The model binding: 13 required settings, then defaults in table order.
  py::dict model_seen;
  py::cpp_function build(dz::settings::entry<dz::ModelSettings>([&](py::object, const dz::ModelSettings& s) {
                           model_seen = s.as_kwargs();
                           return py::none();
                         }),
                         py::arg("self"), DZ_MODEL_SETTINGS(DZ_SETTING_ARG) py::name("build"));
  py::list required;
  // Each required setting receives its own index, so a shifted binding shows: the thirteenth,
  // n_hidden_layers, must hold 12.
  for (int i = 0; i < 13; ++i) required.append(i);
  // Puts self in front of the 13 values; the call then unpacks the tuple into positional
  // arguments.
  py::tuple call_args = py::make_tuple(self) + py::tuple(required);
  build(*call_args);
  std::vector<std::string> model_keys = keys_of(model_seen);
  // Stops the test on a wrong count, before the fixed indices below are read.
  ASSERT_EQ(model_keys.size(), 28u);
  EXPECT_EQ(model_keys.front(), "xy_hash_size");
  // Indices 12 and 13 straddle the border between the last required setting and the first one with
  // a default.
  EXPECT_EQ(model_keys[12], "n_hidden_layers");
  EXPECT_EQ(model_keys[13], "enable_deformation");
  EXPECT_EQ(model_keys.back(), "t1d_features_per_level");
  EXPECT_EQ(model_seen["n_hidden_layers"].cast<int>(), 12);
  EXPECT_EQ(model_seen["ref_t_for_deformation"].cast<double>(), -1.0);
  // Compared by value, since the tuple built here is a different object from the default.
  EXPECT_TRUE(py::tuple(model_seen["block_size"]).equal(py::make_tuple(1, 1)));
  EXPECT_EQ(model_seen["temporal_mode"].cast<std::string>(), "hash3d");
  EXPECT_TRUE(model_seen["code_hash_size"].is_none());
  EXPECT_THROW(build(self, 1, 2), py::error_already_set);  // too few required settings

  // The visitor walks a table in order.
  std::vector<std::string> visited;
  {
    // The visitor macro refers to the local names record and fn, so both must keep these names.
    // Binding the temporary to a const reference keeps it alive to the end of the block.
    const dz::ModelSettings& record = dz::ModelSettings{};
    auto fn = [&](const char* name, dz::settings::Kind, const py::object&) { visited.push_back(name); };
    DZ_MODEL_NETWORK_SETTINGS(DZ_SETTING_VISIT)
  }
  // The network table alone holds the 13 settings that the build binding requires.
  EXPECT_EQ(visited.size(), 13u);
  EXPECT_EQ(visited.back(), "n_hidden_layers");
}

TEST(Settings, NormalisedValuesTakeTheirKindsPythonType) {
  py::scoped_interpreter interpreter;
  using dz::settings::Kind;
  using dz::settings::normalised;
  // Conversion to int drops the fraction, as Python's int() does, so 2.7 becomes 2 and not 3.
  py::object i = normalised(Kind::Int, py::float_(2.7));
  // The exact check also rules out subclasses of int, such as bool.
  EXPECT_TRUE(PyLong_CheckExact(i.ptr()));
  EXPECT_EQ(i.cast<int>(), 2);
  py::object f = normalised(Kind::Float, py::int_(1));
  EXPECT_TRUE(PyFloat_CheckExact(f.ptr()));
  EXPECT_EQ(f.cast<double>(), 1.0);
  // Truth follows Python's rules: a non-empty tuple counts as true, and the empty list in the next
  // check as false.
  EXPECT_TRUE(normalised(Kind::Bool, py::make_tuple(1)).is(py::bool_(true)));
  EXPECT_TRUE(normalised(Kind::Bool, py::list()).is(py::bool_(false)));
  EXPECT_TRUE(normalised(Kind::FloatOrNone, py::none()).is_none());
  // None passes through unchanged for this kind, while any other value is converted to float.
  EXPECT_EQ(normalised(Kind::FloatOrNone, py::int_(3)).cast<double>(), 3.0);
  py::object text = py::str("MSE"), any = py::list();
  // Text and Object hand back the very same object, so the upper case of the string is kept as
  // well.
  EXPECT_TRUE(normalised(Kind::Text, text).is(text));
  EXPECT_TRUE(normalised(Kind::Object, any).is(any));
  // A value that cannot be converted raises the Python error instead of being passed on unchanged.
  EXPECT_THROW(normalised(Kind::Float, py::str("x")), py::error_already_set);

  // The schedule settings as the resident-pool driver receives them.
  dz::FitArguments given;
  dz::ResidentPoolArguments record;
  // Most inputs from here on have a type other than the one their setting ends up with, so a field
  // that was merely copied would fail the checks.
  given.early_stop = py::int_(0);
  given.early_stop_patience = py::float_(3.9);
  given.early_stop_min_delta_rel = py::int_(0);
  given.early_stop_warmup_epochs = py::float_(2.2);
  given.early_stop_ema_alpha = py::float_(0.3);
  given.importance_sampling = py::make_tuple(1);
  given.imp_warmup_frac = py::float_(0.1);
  given.imp_alpha = py::int_(1);
  given.imp_refresh_epochs = py::float_(2.5);
  // Expands to one conversion per schedule setting and relies on the locals being called given and
  // record.
  DZ_FIT_SCHEDULE_SETTINGS(DZ_SETTING_NORMALISED)
  EXPECT_TRUE(record.early_stop.is(py::bool_(false)));
  // 3.9 is cut to 3, and likewise 2.2 and 2.5 further down both become 2.
  EXPECT_EQ(record.early_stop_patience.cast<int>(), 3);
  EXPECT_TRUE(PyFloat_CheckExact(record.early_stop_min_delta_rel.ptr()));
  EXPECT_EQ(record.early_stop_warmup_epochs.cast<int>(), 2);
  EXPECT_TRUE(record.importance_sampling.is(py::bool_(true)));
  EXPECT_EQ(record.imp_refresh_epochs.cast<int>(), 2);
  // A default-constructed py::object holds a null pointer and tests as false, which tells an
  // unfilled field from one set to None.
  EXPECT_FALSE(record.epochs);  // only the schedule settings were filled
}
