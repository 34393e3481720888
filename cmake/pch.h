// The precompiled header of every package library and of the executable:
// the standard headers most files include, and nlohmann's JSON, whose
// templates cost the most to parse. It adds no names of this project. A
// file still includes what it uses: a per-file build without precompiled
// headers (-DPELLORA_UNITY=OFF -DPELLORA_PCH=OFF) checks that.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
