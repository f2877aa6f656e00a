// The generated entry points, driven for a plugin type written for the test.
// PLUGIN_INIT runs once per process, in the environment below.

#include "velloc/entry.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "velloc/testing/captured_log.h"

namespace {

using namespace std::chrono_literals;
using velloc::testing::CapturedLog;

constexpr velloc::log::Site test_root_site{"corvane", "src\\lib"};

// What the test plugin saw, in order.
struct Observed {
  // Guards the call list and the vectors, which hooks may fill from another thread while a test
  // reads them.
  std::mutex mutex;
  std::vector<std::string> calls;
  // Starts at a value the test does not expect, so a 0 proves that create ran and found the log
  // empty.
  std::size_t records_at_create = 99;
  // Starts as true, so the expected false must have been written by init.
  bool published_during_init = true;
  velloc::InitData init_data{};
  std::vector<velloc::ModuleLoadEvent> events;
  std::vector<velloc::ScriptVmHandle> vms;
  std::vector<velloc::ScriptContext> destroyed;
  std::vector<velloc::HostPresence*> presences;
  // Atomic because the first test polls it without taking the mutex.
  std::atomic<bool> ran{false};

  void call(std::string name) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(name));
  }
};
Observed& observed() {
  // Allocated once and never freed, so a plugin thread still running at process exit does not
  // touch a destroyed object.
  static auto* const instance = new Observed;
  return *instance;
}

struct TestPlugin {
  static TestPlugin create() {
    // Counts the captured records before anything else happens, which shows whether the entry
    // point logged ahead of create.
    observed().records_at_create = CapturedLog::records().size();
    observed().call("create");
    return {};
  }
  void init(const velloc::InitData& data);
  void run() const {
    observed().call("run");
    // Set after "run" has been recorded, so a test that sees true also finds the name in the call
    // list.
    observed().ran = true;
  }
  void on_module_loaded(const velloc::ModuleLoadEvent& event) const {
    // The hook stores a copy of the event under the lock, and the test inspects the copies after
    // its entry point calls have returned.
    std::lock_guard lock(observed().mutex);
    observed().events.push_back(event);
  }
  void on_script_vm_created(const velloc::ScriptVmHandle& vm) const {
    std::lock_guard lock(observed().mutex);
    observed().vms.push_back(vm);
  }
  void on_script_vm_destroyed(velloc::ScriptContext context) const {
    std::lock_guard lock(observed().mutex);
    observed().destroyed.push_back(context);
  }
  void on_presence_received(velloc::HostPresence* const& presence) const {
    std::lock_guard lock(observed().mutex);
    observed().presences.push_back(presence);
  }
};

}  // namespace

// This specialization has to come before the first use that would instantiate the formatter for
// TestPlugin, so it stands ahead of the Exports alias.
template <>
struct fmt::formatter<TestPlugin> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const TestPlugin&, Context& context) const {
    return fmt::formatter<std::string_view>::format("TestPlugin", context);
  }
};

namespace {

using Exports = velloc::Exports<TestPlugin, test_root_site>;

void TestPlugin::init(const velloc::InitData& data) {
  // Read while init is still running, so the test can tell whether the object was published before
  // init had finished.
  observed().published_during_init = velloc::PLUGIN_OBJECT<TestPlugin>.is_filled();
  observed().init_data = data;
  observed().call("init");
}

void* PLATFORM_MSABI create_object(std::int32_t) { return nullptr; }

// Three separate objects whose addresses act as markers. Their zero values are not read by the
// tests, but distinct addresses reveal a swapped field.
const int host_second = 0, info_first = 0, info_second = 0;
const velloc::HostFunctionTable host_functions{CapturedLog::log_message(), &host_second, &create_object};
// The handle has different upper and lower halves, so the first test can see that the low 32 bits,
// 0x12345678, are what reaches InitData.
const velloc::HostPluginInfo host_info{&info_first, &info_second, 0xFFEE'DDCC'1234'5678};

class PluginInitEnvironment : public ::testing::Environment {
 public:
  // GoogleTest runs this before the first test, so each test starts with the plugin already
  // initialised.
  void SetUp() override { Exports::init(&host_functions, &host_info); }
};
// The initializer registers the environment before main starts running tests. GoogleTest takes
// ownership of the object and deletes it itself.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new PluginInitEnvironment);

class Entry : public ::testing::Test {
 protected:
  // Clears the log alone. Observed, the filled slots, the marked functions and the registrations
  // last for the whole process, so tests that expect exact counts of them rely on no earlier test
  // having added any.
  void SetUp() override { CapturedLog::clear(); }
};

TEST_F(Entry, InitCreatesLogsInitsPublishesThenRuns) {
  Observed& o = observed();
  // init may return before run has been called, so this polls for up to 500 × 10 ms = 5 s. The
  // assertion afterwards turns a plugin that never runs into a failure and not a hang.
  for (int i = 0; i < 500 && !o.ran; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(o.ran);
  {
    // The block ends the lock once the calls are compared. The order shown is the contract:
    // create, then init, then run.
    std::lock_guard lock(o.mutex);
    EXPECT_EQ(o.calls, (std::vector<std::string>{"create", "init", "run"}));
  }
  EXPECT_EQ(o.records_at_create, 0u);
  EXPECT_FALSE(o.published_during_init);
  EXPECT_EQ(o.init_data.log_message, host_functions.log_message);
  EXPECT_EQ(o.init_data.host_second_entry, &host_second);
  EXPECT_EQ(o.init_data.create_object, &create_object);
  EXPECT_EQ(o.init_data.info_first_entry, &info_first);
  EXPECT_EQ(o.init_data.info_second_entry, &info_second);
  // 0xFFEEDDCC12345678 loses its upper half and arrives as 0x12345678.
  EXPECT_EQ(o.init_data.plugin_handle, 0x1234'5678u);
  // The slot stores a function pointer, so test() gives a pointer to that pointer. It is checked
  // for null here and dereferenced in the next expectation.
  ASSERT_NE(velloc::CREATE_OBJECT_FUNC.test(), nullptr);
  EXPECT_EQ(*velloc::CREATE_OBJECT_FUNC.test(), &create_object);
}

TEST_F(Entry, ASecondInitIsContainedAfterItsReport) {
  // The environment has already called init once, so the process-wide slots are full. The failure
  // must stay inside the call, because an exception leaving it would end the test here.
  Exports::init(&host_functions, &host_info);
  const auto messages = CapturedLog::messages();
  // One ordinary error line comes first, followed by the five-line failure report: a blank, the
  // location, "full message:", the failure text and another blank.
  ASSERT_EQ(messages.size(), 6u);
  EXPECT_EQ(messages[0], "failed to set CREATE_OBJECT_FUNC");
  EXPECT_EQ(messages[1], "");
  EXPECT_TRUE(messages[2].starts_with("plugin panicked at velloc/include/velloc/entry.h:")) << messages[2];
  EXPECT_EQ(messages[3], "full message:");
  EXPECT_TRUE(messages[4].starts_with("panicked at 'failed to install the host log sink")) << messages[4];
  EXPECT_EQ(messages[5], "");
  // The failed second call has not replaced the published object.
  EXPECT_EQ(*velloc::PLUGIN_OBJECT<TestPlugin>.test(), &velloc::plugin_object<TestPlugin>());
}

TEST_F(Entry, ModuleLoadsBecomeEventsAndTheFirstEngineRecordWins) {
  // Each record gets its own byte pattern, so the stored bytes tell which record was taken and
  // when it was copied.
  velloc::EngineFunctions first{};
  std::memset(&first, 0x11, sizeof first);
  velloc::EngineFunctions second{};
  std::memset(&second, 0x22, sizeof second);

  Exports::dll_load(0, nullptr);
  EXPECT_FALSE(velloc::ENGINE_FUNCTIONS.is_filled());
  Exports::dll_load(0, &first);
  std::memset(&first, 0x33, sizeof first);  // the host changes its record afterwards
  // The slot is already filled, so this load is reported as EngineFailed even though the pointer
  // is good.
  Exports::dll_load(0, &second);
  Exports::dll_load(1, &second);
  // The server load carries a null pointer and still becomes an event, since the null check
  // concerns engine loads.
  Exports::dll_load(2, nullptr);
  Exports::dll_load(7, &second);
  Exports::dll_load(-1, nullptr);

  std::lock_guard lock(observed().mutex);
  const auto& events = observed().events;
  // Seven calls give five events: types 7 and -1 reach the log but not the plugin.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_TRUE(std::holds_alternative<velloc::EngineFailed>(events[0]));
  ASSERT_TRUE(std::holds_alternative<velloc::EngineLoaded>(events[1]));
  const velloc::EngineFunctions& stored = std::get<velloc::EngineLoaded>(events[1]).functions;
  // The event refers to the record inside the slot and not to a copy of its own, so the two
  // addresses agree.
  EXPECT_EQ(&stored, velloc::ENGINE_FUNCTIONS.test());
  std::array<std::uint8_t, sizeof stored> bytes;
  std::memcpy(bytes.data(), &stored, sizeof stored);
  // 0x11 throughout means the first record was copied during its call: 0x33 would show a kept
  // pointer and 0x22 a replacement.
  for (std::uint8_t byte : bytes) EXPECT_EQ(byte, 0x11);
  EXPECT_TRUE(std::holds_alternative<velloc::EngineFailed>(events[2]));
  EXPECT_TRUE(std::holds_alternative<velloc::ClientLoaded>(events[3]));
  EXPECT_TRUE(std::holds_alternative<velloc::ServerLoaded>(events[4]));

  const auto records = CapturedLog::records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "PLUGIN_INFORM_DLL_LOAD called with unknown PluginLoadDLL type 7");
  EXPECT_EQ(records[1].message, "PLUGIN_INFORM_DLL_LOAD called with unknown PluginLoadDLL type -1");
  EXPECT_EQ(records[0].level, 3);
  EXPECT_EQ(records[0].module_path, "corvane");
}

TEST_F(Entry, PresenceIsPassedOnUnlessNull) {
  // Just the address of this buffer matters. It is compared as a pointer and its bytes are not
  // looked at.
  alignas(8) std::array<std::byte, 16> presence{};
  auto* host_presence = reinterpret_cast<velloc::HostPresence*>(presence.data());
  Exports::receive_presence(nullptr);
  Exports::receive_presence(host_presence);
  std::lock_guard lock(observed().mutex);
  EXPECT_EQ(observed().presences, std::vector<velloc::HostPresence*>{host_presence});
}

TEST_F(Entry, ScriptVmDestructionNamesTheContextAndRejectsOthers) {
  Exports::sqvm_destroyed(0);
  // Ui is sent before Client so that the expected list shows a mapping from the number and not the
  // order of the enumerators.
  Exports::sqvm_destroyed(2);
  Exports::sqvm_destroyed(1);
  // 3 is outside the host's range of 0 to 2, so the hook is not called and a failure is reported
  // in its place.
  Exports::sqvm_destroyed(3);
  {
    std::lock_guard lock(observed().mutex);
    EXPECT_EQ(observed().destroyed,
              (std::vector<velloc::ScriptContext>{velloc::ScriptContext::Server, velloc::ScriptContext::Ui,
                                                  velloc::ScriptContext::Client}));
  }
  const auto messages = CapturedLog::messages();
  // The three good calls log nothing, so all five messages belong to the one failure report, whose
  // fourth line is the failure text.
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_TRUE(messages[3].starts_with("panicked at 'internal error: entered unreachable code', ")) << messages[3];
}

}  // namespace

// Script VM tables and the registration of marked native functions.
namespace {

// One call into the host's register function, saved in full because register_into_vm frees the
// record as soon as the call returns.
struct Registration {
  void* sqvm;
  // The raw bytes are kept beside the typed copy, since copying a struct need not preserve bytes
  // that belong to no member.
  std::array<std::uint8_t, sizeof(velloc::SqFuncRegistration)> bytes;
  velloc::SqFuncRegistration record;
  std::uint8_t flag;
  std::string side;
};
// Guards the list below. register_function takes it, so a test must not hold it while creating a
// VM that has functions to receive.
std::mutex registrations_mutex;
std::vector<Registration> registrations;

// Each Side makes a separate function with its own address, so a recorded call tells which table
// supplied it.
template <char Side>
void PLATFORM_MSABI register_function(void* sqvm, velloc::SqFuncRegistration* record, std::uint8_t flag) {
  Registration call{sqvm, {}, *record, flag, std::string(1, Side)};
  std::memcpy(call.bytes.data(), record, sizeof *record);
  std::lock_guard lock(registrations_mutex);
  registrations.push_back(call);
}

using RawTable = std::array<const void*, velloc::SquirrelFunctions::entry_count>;
// Builds a host table whose first entry is the given function, the one that
// SquirrelFunctions::register_function() reads back.
RawTable raw_table(velloc::SqRegisterFunctionFn entry0) {
  RawTable table;
  // The addresses also differ from each other, so an entry stored in the wrong place shows up when
  // the tables are compared.
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = &table + i + 1;  // any non-null address
  std::memcpy(&table[0], &entry0, sizeof entry0);
  return table;
}

TEST_F(Entry, ScriptTablesAreCopiedOnceAndNullOnesRejected) {
  RawTable with_null = raw_table(&register_function<'c'>);
  // A single null in the middle is enough for from_raw to reject the whole table.
  with_null[17] = nullptr;
  // Both bad calls come before any good one, so the empty slot afterwards proves that neither of
  // them filled it.
  Exports::init_sqvm(nullptr, velloc::ScriptContext::Client);
  Exports::init_sqvm(with_null.data(), velloc::ScriptContext::Client);
  EXPECT_FALSE(velloc::SQ_FUNCTION_TABLES.client_table.is_filled());
  const auto errors = CapturedLog::records();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].message, "failed to get SquirrelFunctions from ptr in PLUGIN_INIT_SQVM_CLIENT");
  EXPECT_EQ(errors[0].level, 4);
  EXPECT_EQ(errors[0].module_path, "corvane");

  // A UI VM created before the client table arrives waits for it.
  int vm = 0;
  // Runs on its own thread because register_into_vm blocks in wait_for until the client table is
  // there. On the test's thread it would wait for a table that nobody could then deliver.
  auto created = std::async(std::launch::async, [&] { Exports::sqvm_created(2, &vm); });
  // A timeout is the wanted result: the call is still waiting after 200 ms.
  EXPECT_EQ(created.wait_for(200ms), std::future_status::timeout);

  RawTable client = raw_table(&register_function<'c'>);
  Exports::init_sqvm(client.data(), velloc::ScriptContext::Client);
  ASSERT_EQ(created.wait_for(30s), std::future_status::ready) << "the client table did not release the waiting VM";
  // Rethrows whatever escaped from sqvm_created on the other thread, and makes sure it is finished
  // with vm.
  created.get();
  // Saved before the host's table is wiped, so that the stored entries can be compared with what
  // was delivered.
  const RawTable original_client = client;
  client.fill(nullptr);  // the host's later changes do not matter

  RawTable second = raw_table(&register_function<'x'>);
  CapturedLog::clear();
  // A later valid table is dropped without a log record. Its 'x' function differs from the stored
  // one, so a replacement would be caught by the loop below.
  Exports::init_sqvm(second.data(), velloc::ScriptContext::Client);
  EXPECT_TRUE(CapturedLog::records().empty());
  // The slot is filled by now, so wait returns at once.
  const velloc::SquirrelFunctions& stored = velloc::SQ_FUNCTION_TABLES.client_table.wait();
  for (std::size_t i = 0; i < velloc::SquirrelFunctions::entry_count; ++i)
    EXPECT_EQ(stored.entry(i), original_client[i]);

  // The server side has its own slot and its own name in the message, which a filled client table
  // does not affect.
  Exports::init_sqvm(nullptr, velloc::ScriptContext::Server);
  EXPECT_EQ(CapturedLog::messages().back(), "failed to get SquirrelFunctions from ptr in PLUGIN_INIT_SQVM_SERVER");
}

// Only its address is used; it has to be a real function so that the pointer can be compared after
// registration.
void native_function() {}

TEST_F(Entry, MarkedFunctionsAreRegisteredIntoMatchingVms) {
  using velloc::ScriptContext;
  const void* function = reinterpret_cast<const void*>(&native_function);
  // One function for each context value. UiClient matches two VMs, so the three VMs receive 2 + 2
  // + 1 = 5 registrations.
  for (const velloc::SqFunctionInfo& info : {
           velloc::SqFunctionInfo{"ServerOnly", "server_only", "int a", "void", ScriptContext::Server, function},
           velloc::SqFunctionInfo{"Both", "both", "string s", "array<int>", ScriptContext::UiClient, function},
           velloc::SqFunctionInfo{"ClientOnly", "client_only", "", "Array", ScriptContext::Client, function},
           velloc::SqFunctionInfo{"UiOnly", "ui_only", "bool b", "", ScriptContext::Ui, function},
       }) {
    ASSERT_TRUE(velloc::mark_sq_function(info));
  }
  RawTable client = raw_table(&register_function<'c'>);
  RawTable server = raw_table(&register_function<'s'>);
  // Both tables must be in place before a VM is created, because sqvm_created would otherwise
  // block this thread for good.
  Exports::init_sqvm(client.data(), ScriptContext::Client);
  Exports::init_sqvm(server.data(), ScriptContext::Server);

  int client_vm = 0, ui_vm = 0, server_vm = 0;
  Exports::sqvm_created(1, &client_vm);
  Exports::sqvm_created(2, &ui_vm);
  Exports::sqvm_created(0, &server_vm);

  // Inside each VM the functions follow the order in which they were marked, and a function that
  // does not match leaves no line.
  EXPECT_EQ(CapturedLog::messages(), (std::vector<std::string>{
                                         "PLUGIN_INFORM_SQVM_CREATED called CLIENT",
                                         "Registering CLIENT function Both with types: string s",
                                         "Registering CLIENT function ClientOnly with types: ",
                                         "PLUGIN_INFORM_SQVM_CREATED called UI",
                                         "Registering UI function Both with types: string s",
                                         "Registering UI function UiOnly with types: bool b",
                                         "PLUGIN_INFORM_SQVM_CREATED called SERVER",
                                         "Registering SERVER function ServerOnly with types: int a",
                                     }));

  // Copied under the lock and released at once, so the comparisons below work on a list that later
  // calls cannot change.
  const std::vector<Registration> calls = [] {
    std::lock_guard lock(registrations_mutex);
    return registrations;
  }();
  ASSERT_EQ(calls.size(), 5u);
  // The codes come from the return types: "array<int>" gives 37 through its leading word, while
  // "Array", "void" and the empty text give 32. The UI VM uses the client table, hence its "c".
  const std::vector<std::tuple<void*, std::string, std::string, std::int32_t>> expected{
      {&client_vm, "c", "Both", 37}, {&client_vm, "c", "ClientOnly", 32}, {&ui_vm, "c", "Both", 37},
      {&ui_vm, "c", "UiOnly", 32},   {&server_vm, "s", "ServerOnly", 32},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Registration& call = calls[i];
    const auto& [vm, side, name, code] = expected[i];
    SCOPED_TRACE(name);
    EXPECT_EQ(call.sqvm, vm);
    EXPECT_EQ(call.side, side);
    EXPECT_EQ(call.flag, 1);
    // The texts stay valid after the call; the record itself is gone.
    EXPECT_STREQ(call.record.sq_func_name, name.c_str());
    EXPECT_STREQ(call.record.help_text, "what help");
    EXPECT_EQ(call.record.return_type_code, code);
    EXPECT_EQ(call.record.function, function);
    // Fields that register_into_vm does not set must reach the host as zero. These loops cover
    // bytes 0x28 to 0x3B and 0x40 to 0x5F of the raw copy.
    for (std::size_t byte = 0x28; byte < 0x3C; ++byte) EXPECT_EQ(call.bytes[byte], 0) << byte;
    for (std::size_t byte = 0x40; byte < 0x60; ++byte) EXPECT_EQ(call.bytes[byte], 0) << byte;
  }
  // The first call is "Both" in the client VM, so each text is checked against the field of the
  // same function.
  EXPECT_STREQ(calls[0].record.cpp_func_name, "both");
  EXPECT_STREQ(calls[0].record.return_type, "array<int>");
  EXPECT_STREQ(calls[0].record.types, "string s");

  {
    // Each successful creation reaches the plugin hook once, in the order of the calls.
    std::lock_guard observed_lock(observed().mutex);
    const auto& vms = observed().vms;
    ASSERT_EQ(vms.size(), 3u);
    EXPECT_EQ(vms[0].sqvm, &client_vm);
    EXPECT_EQ(vms[0].context, ScriptContext::Client);
    EXPECT_EQ(vms[1].context, ScriptContext::Ui);
    EXPECT_EQ(vms[2].context, ScriptContext::Server);
  }

  // A context out of range fails before anything is logged; a null VM fails
  // once a function is due for it.
  CapturedLog::clear();
  // The function list is still marked here, so the server call with a null VM has ServerOnly due
  // and runs into the null check.
  Exports::sqvm_created(3, &client_vm);
  Exports::sqvm_created(0, nullptr);
  const auto messages = CapturedLog::messages();
  // Messages 0 to 4 are the first report, 5 and 6 are the server VM's log lines, and 7 to 11 are
  // the second report. The failure text is the fourth line of a report, hence indexes 3 and 7 + 3
  // = 10.
  ASSERT_EQ(messages.size(), 12u);
  EXPECT_EQ(messages[0], "");
  EXPECT_TRUE(messages[3].starts_with("panicked at 'internal error: entered unreachable code'"));
  EXPECT_EQ(messages[5], "PLUGIN_INFORM_SQVM_CREATED called SERVER");
  EXPECT_EQ(messages[6], "Registering SERVER function ServerOnly with types: int a");
  EXPECT_TRUE(messages[10].starts_with("panicked at 'assertion failed: !sqvm.is_null()'")) << messages[10];
  std::lock_guard lock(registrations_mutex);
  // Still five, so the null VM was caught before the host's function was called.
  EXPECT_EQ(registrations.size(), 5u);
}

TEST_F(Entry, AFunctionTextHoldingNulIsAFatalFailure) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the length of the literal, so the name really holds the NUL. A plain const
  // char* would end at "Bad".
  ASSERT_TRUE(velloc::mark_sq_function({"Bad\0Name"sv, "bad", "", "void", velloc::ScriptContext::Server,
                                        reinterpret_cast<const void*>(&native_function)}));
  RawTable server = raw_table(&register_function<'s'>);
  Exports::init_sqvm(server.data(), velloc::ScriptContext::Server);
  int vm = 0;
  Exports::sqvm_created(0, &vm);
  const auto messages = CapturedLog::messages();
  // Two log lines come before the five-line report, which puts the failure text at 2 + 3 = 5.
  ASSERT_EQ(messages.size(), 7u);
  EXPECT_TRUE(messages[5].starts_with("panicked at 'a script function text holds a NUL character")) << messages[5];
  std::lock_guard lock(registrations_mutex);
  // The name is checked while the record is being filled, so the host has received nothing.
  EXPECT_TRUE(registrations.empty());
}

}  // namespace
