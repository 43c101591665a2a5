// The property dictionary's value constructors and lookup (device_tap.h).
#include <utility>

#include "system-audio/platform/device_tap.h"

namespace kavlo::sysaudio {

// The fields of the other kinds keep their defaults, so readers check kind before they rely on a
// value.
PropertyValue PropertyValue::Text(std::string value) {
  PropertyValue result;
  result.kind = Kind::kText;
  result.text = std::move(value);
  return result;
}

PropertyValue PropertyValue::Boolean(bool value) {
  PropertyValue result;
  result.kind = Kind::kBoolean;
  result.boolean = value;
  return result;
}

PropertyValue PropertyValue::List(std::vector<Dictionary> value) {
  PropertyValue result;
  result.kind = Kind::kList;
  result.list = std::move(value);
  return result;
}

// Scans in order, so the first of several equal keys wins. The result points into the dictionary
// and holds until that is changed or destroyed.
const PropertyValue* Find(const Dictionary& dictionary, const std::string& key) {
  for (const DictionaryEntry& entry : dictionary) {
    if (entry.key == key) return &entry.value;
  }
  return nullptr;
}

}  // namespace kavlo::sysaudio
