// The OpenGL module through the public runtime API, over a fake driver
// installed through the module's loader seam: every entry point logs its
// call, so the tests see exactly what reaches OpenGL. Mesa answers every
// name, so missing entry points can only be shown this way; the real driver
// is tested by the scripts under tests/display/.
#include <gtest/gtest.h>

#include <SDL.h>

#include <GL/gl.h>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "opengl.h"
#include "osk.h"
#include "sdl.h"

namespace {

// Every fake entry point appends one line here: its name, then each argument as arg_text renders
// it, separated by spaces. SetUp and calls_of clear it.
std::vector<std::string> calls;
std::deque<GLenum> errors;  // what glGetError answers next; then 0
// Names handed out by fake_gen_textures; reset to 1 in SetUp, so a test's first new texture is
// always 1.
GLuint next_texture = 1;
// What glGetString(GL_VERSION) answers; the mipmap tests lower it to pick the driver's own mipmap
// path.
const char* version = "4.5 fake";
// Entry names that get_proc reports as absent even after a load, to drive the required and
// optional paths of Load.
std::set<std::string> missing;
// Set only by a successful load_library; until then get_proc finds nothing, so the module keeps
// its stubs.
bool library_loaded = false;
bool library_fails = false;
std::string library_name;

// Pointers print as "p" so logs never depend on addresses; floating values use %g, so 2.0 reads
// "2" and 0.5 reads "0.5"; integers and enums use to_string.
template <typename T>
std::string arg_text(T v) {
  if constexpr (std::is_pointer_v<T>) {
    return "p";
  } else if constexpr (std::is_floating_point_v<T>) {
    char b[32];
    snprintf(b, sizeof b, "%g", static_cast<double>(v));
    return b;
  } else {
    return std::to_string(v);
  }
}

template <typename F>
struct Fake;
// Specialised on a function pointer type, so that call<Name> has exactly the entry's signature and
// its address can stand in for the real entry. It logs Name and its arguments, then returns R():
// nothing for void entries, zero or null for the others.
template <typename R, typename... A>
struct Fake<R (*)(A...)> {
  template <const char* Name>
  static R call(A... a) {
    std::string s = Name;
    ((s += " " + arg_text(a)), ...);
    calls.push_back(s);
    return R();
  }
};

// For each entry in opengl_entries.def, a named char array k_<name> holding its name; a plain
// string literal cannot be a template argument, but these arrays can serve as Name.
#define REQUIRED(result, name, parameters) constexpr char k_##name[] = #name;
#define OPTIONAL(result, name, parameters) constexpr char k_##name[] = #name;
#include "opengl_entries.def"

// With nothing queued, checked calls see GL_NO_ERROR and succeed; a test queues codes to make the
// next checks fail.
GLenum fake_get_error() {
  if (errors.empty()) return GL_NO_ERROR;
  GLenum e = errors.front();
  errors.pop_front();
  return e;
}
// Logs only the count, then fills in consecutive names from next_texture.
void fake_gen_textures(GLsizei n, GLuint* names) {
  calls.push_back("glGenTextures " + std::to_string(n));
  for (GLsizei i = 0; i < n; i++) names[i] = next_texture++;
}
// Only GL_VERSION answers the version string; any other name answers "fake". The enum is logged as
// a number.
const GLubyte* fake_get_string(GLenum name) {
  calls.push_back("glGetString " + std::to_string(name));
  return reinterpret_cast<const GLubyte*>(name == GL_VERSION ? version : "fake");
}

// Looks up symbols for the loader. The map, built once, sends every listed entry to its logging
// Fake. Three entries are replaced because they must answer values, and names not in the list
// answer null.
void* get_proc(const char* name) {
  static const std::map<std::string, void*> fakes = {
#define REQUIRED(result, name, parameters) {#name, reinterpret_cast<void*>(Fake<result(*) parameters>::call<k_##name>)},
#define OPTIONAL(result, name, parameters) {#name, reinterpret_cast<void*>(Fake<result(*) parameters>::call<k_##name>)},
#include "opengl_entries.def"
  };
  if (!library_loaded || missing.count(name)) return nullptr;
  if (std::string(name) == "glGetError") return reinterpret_cast<void*>(fake_get_error);
  if (std::string(name) == "glGenTextures") return reinterpret_cast<void*>(fake_gen_textures);
  if (std::string(name) == "glGetString") return reinterpret_cast<void*>(fake_get_string);
  auto it = fakes.find(name);
  return it == fakes.end() ? nullptr : it->second;
}

// Records the name before it can fail, so the failure test can see which library Load asked for; a
// null name is kept as "<default>".
int load_library(const char* name) {
  library_name = name ? name : "<default>";
  if (library_fails) return -1;
  library_loaded = true;
  return 0;
}

const GlLoader kFakeLoader = {load_library, get_proc};

class OpenGlTest : public ::testing::Test {
 protected:
  OSK_vm* vm = nullptr;
  std::vector<OSK_module*> modules;

  // The fakes are globals that outlive each test, so all their state is reset here.
  void SetUp() override {
    calls.clear();
    errors.clear();
    missing.clear();
    next_texture = 1;
    version = "4.5 fake";
    library_loaded = library_fails = false;
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    vm = osk_state_open(0, nullptr);
    ASSERT_NE(vm, nullptr);
    ASSERT_EQ(sdl_module_init(vm), XNONE);
    ASSERT_EQ(opengl_module_init(vm), XNONE);
    // A second init on the same vm is refused with XDEVICEOPENED.
    EXPECT_EQ(opengl_module_init(vm), XDEVICEOPENED);
    // Only installs the loader; nothing is loaded until a script calls Load.
    opengl_set_loader(&kFakeLoader);
  }

  void TearDown() override {
    // The compiled modules are released while the vm is still open.
    for (OSK_module* m : modules) osk_release(m);
    if (vm) osk_state_close(vm);
    opengl_set_loader(nullptr);
    SDL_Quit();
  }

  // Runs statements in a script that imports SDL and OpenGL: "ok", or the
  // name of the exception they threw.
  std::string run(const std::string& statements) {
    // body() holds the statements. f() runs it and returns the name of any exception it throws, or
    // "ok" otherwise.
    std::string src = "import \"SDL\";\nimport \"OpenGL\";\nprocedure body() {\n" + statements +
                      "\n}\nexport function f() {\n  try body(); except return exception_name(exception);\n"
                      "  return \"ok\";\n}\n";
    OSK_module* m = osk_compile_source(vm, src.data(), static_cast<int>(src.size()), 0);
    // The compiler's errors are printed, and the odd answer makes the test's comparison fail
    // visibly.
    if (!m) {
      osk_perror(vm, 1);
      return "<does not compile>";
    }
    modules.push_back(m);
    int result = 0;
    int code = osk_callnf(vm, m, "f", "*R", &result);
    // An error from the call itself, outside the script's try, is reported by its own name.
    if (code != XNONE) return osk_exception_name(code);
    const char* text = osk_value_text(&vm->heap[result]);
    return text ? text : "<not a text>";
  }

  // The calls made by the statements, without the loading's own.
  std::vector<std::string> calls_of(const std::string& statements, std::string* outcome = nullptr) {
    // Clearing first keeps out the calls of earlier scripts. With outcome given, the caller checks
    // the result itself; otherwise "ok" is expected.
    calls.clear();
    std::string r = run(statements);
    if (outcome) *outcome = r;
    else EXPECT_EQ(r, "ok") << statements;
    return calls;
  }

  static int count(const std::vector<std::string>& log, const std::string& prefix) {
    int n = 0;
    for (const std::string& c : log)
      n += c.compare(0, prefix.size(), prefix) == 0 && (c.size() == prefix.size() || c[prefix.size()] == ' ');
    return n;
  }
};

using Log = std::vector<std::string>;

std::string printed(const std::function<void()>& what) {
  testing::internal::CaptureStdout();
  what();
  // Output still buffered in stdio is flushed first, or it would be missed by the capture.
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

TEST_F(OpenGlTest, BeforeLoadEveryCallReachesAHarmlessStub) {
  const std::string warning = "WARNING: OpenGL call with no OpenGL driver loaded!\n";
  std::string out = printed([&] {
    EXPECT_EQ(run("Clear(COLOR_BUFFER_BIT);"), "ok");
    EXPECT_EQ(run("if (GetString(VERSION) != nil) throw 1;"), "ok");
    EXPECT_EQ(run("if (IsTexture(0)) throw 1;"), "ok");
  });
  // Each of the three calls reached a stub, warned once, and answered zero: nil for GetString,
  // false for IsTexture.
  EXPECT_EQ(out, warning + warning + warning);
  EXPECT_EQ(run("UploadTexture(Surface[0, 2, 2, 32]);"), "XDEVICEERROR");
  EXPECT_EQ(run("BlendEquation(1, 2);"), "XNOTIMPLEMENTED");
  // With checks on, the call's stub and glGetError's each warn.
  out = printed([&] { EXPECT_EQ(run("Exceptions(1); Clear(COLOR_BUFFER_BIT);"), "XDEVICEERROR"); });
  EXPECT_EQ(out, warning + warning);
  // No library was ever loaded, so get_proc handed out no fake and nothing was logged.
  EXPECT_TRUE(calls.empty());
}

TEST_F(OpenGlTest, LoadTakesEveryRequiredEntryOrNone) {
  // No library yet: Load asks for one, by the name it was given.
  library_fails = true;
  EXPECT_EQ(run("Load(\"libnothing.so\");"), "XDEVICEOPEN");
  EXPECT_EQ(library_name, "libnothing.so");
  EXPECT_EQ(run("Load(5);"), "XWRONGTYPE");
  library_fails = false;

  missing = {"glTexImage2D"};
  std::string out = printed([&] { EXPECT_EQ(run("Load();"), "XDEVICEOPEN"); });
  EXPECT_EQ(out, "ERROR: Required OpenGL call 'glTexImage2D' missing!\n");
  // Load() with no argument passes a null name.
  EXPECT_EQ(library_name, "<default>");
  // None of the entries found before the missing one stays in use.
  out = printed([&] { EXPECT_EQ(run("Clear(0);"), "ok"); });
  EXPECT_EQ(out, "WARNING: OpenGL call with no OpenGL driver loaded!\n");

  missing = {"glBlendEquation", "glGenerateMipmap"};
  out = printed([&] { EXPECT_EQ(run("Load();"), "ok"); });
  EXPECT_EQ(out, "NOTE: glBlendEquation not available.\nNOTE: glGenerateMipmap not available.\n");
  EXPECT_EQ(run("BlendEquation(1, 2);"), "XNOTIMPLEMENTED");
  // 16384 is the value of GL_COLOR_BUFFER_BIT.
  EXPECT_EQ(calls_of("Clear(16384);"), (Log{"glClear 16384"}));

  missing.clear();
  EXPECT_EQ(run("Load();"), "ok");
  // The fake glBlendEquation takes one parameter, so only the first argument shows in the log.
  EXPECT_EQ(calls_of("BlendEquation(32774, 0);"), (Log{"glBlendEquation 32774"}));
}

TEST_F(OpenGlTest, TheCacheSkipsCallsThatChangeNothing) {
  ASSERT_EQ(run("Load();"), "ok");
  EXPECT_EQ(calls_of("Enable(BLEND); Enable(BLEND); Disable(BLEND); Disable(BLEND); Enable(DEPTH_TEST); "
                     "Enable(DEPTH_TEST);"),
            (Log{"glEnable 3042", "glDisable 3042", "glEnable 2929", "glEnable 2929"}));
  EXPECT_EQ(calls_of("BlendFunc(SRC_ALPHA, ONE); BlendFunc(SRC_ALPHA, ONE); BlendFunc(ONE, ONE);"),
            (Log{"glBlendFunc 770 1", "glBlendFunc 1 1"}));
  EXPECT_EQ(calls_of("BindTexture(TEXTURE_2D, 7); BindTexture(TEXTURE_2D, 7); BindTexture(TEXTURE_1D, 7); "
                     "BindTexture(TEXTURE_1D, 7);"),
            (Log{"glBindTexture 3553 7", "glBindTexture 3552 7", "glBindTexture 3552 7"}));
  // GL binds 0 in place of a deleted texture, and may hand the name out
  // again: binding it is a real bind.
  EXPECT_EQ(calls_of("DeleteTexture(7); BindTexture(TEXTURE_2D, 7);"),
            (Log{"glDeleteTextures 1 p", "glBindTexture 3553 7"}));
  // Another Load, or a mode change of the display, forgets what was cached.
  ASSERT_EQ(run("Enable(BLEND); Load();"), "ok");
  EXPECT_EQ(calls_of("Enable(BLEND); BindTexture(TEXTURE_2D, 7);"), (Log{"glEnable 3042", "glBindTexture 3553 7"}));
  ASSERT_EQ(run("SetVideoMode(16, 16, 32);"), "ok");
  EXPECT_EQ(calls_of("Enable(BLEND);"), (Log{"glEnable 3042"}));
  // Closing the display puts the stubs back.
  ASSERT_EQ(run("SetVideoMode(false);"), "ok");
  std::string out = printed([&] { EXPECT_EQ(calls_of("Enable(CULL_FACE);"), Log{}); });
  EXPECT_EQ(out, "WARNING: OpenGL call with no OpenGL driver loaded!\n");
}

TEST_F(OpenGlTest, CheckedCallsAnswerOpenGlErrors) {
  ASSERT_EQ(run("Load();"), "ok");
  struct Case {
    GLenum error;
    const char* code;
  } cases[] = {{GL_NO_ERROR, "ok"},
               {GL_INVALID_ENUM, "XARGUMENTS"},
               {GL_INVALID_VALUE, "XBADVALUE"},
               {GL_INVALID_OPERATION, "XILLEGALOPERATION"},
               {GL_STACK_OVERFLOW, "XOVERFLOW"},
               {GL_STACK_UNDERFLOW, "XUNDERFLOW"},
               {GL_OUT_OF_MEMORY, "XMEMORY"},
               {0x506, "XDEVICEERROR"}};
  ASSERT_EQ(run("Exceptions(1);"), "ok");
  for (const Case& c : cases) {
    errors = {c.error};
    // Checks are on, so PopMatrix reads glGetError after its call and raises the mapped exception.
    EXPECT_EQ(run("PopMatrix();"), c.code) << c.error;
  }
  // Errors from before checks were turned on are not the next call's.
  ASSERT_EQ(run("Exceptions(0);"), "ok");
  errors = {GL_INVALID_OPERATION, GL_INVALID_VALUE};
  EXPECT_EQ(run("PopMatrix(); Exceptions(1); PushMatrix();"), "ok");
  // Turning checks on read both stale errors, so PushMatrix saw none.
  EXPECT_TRUE(errors.empty());
  // Begin and the vertex calls between it and End are never checked.
  errors = {GL_INVALID_ENUM};
  EXPECT_EQ(run("Begin(QUADS); Vertex(0, 0); Color(1, 1, 1); Normal(0, 0, 1); TexCoord(0); DrawCircle(0, 0, 1);"),
            "ok");
  // End is checked, and it picks up the error queued during the unchecked calls.
  EXPECT_EQ(run("End();"), "XARGUMENTS");
}

TEST_F(OpenGlTest, DrawingHelpersMakeTheirVertices) {
  ASSERT_EQ(run("Load();"), "ok");
  struct Circle {
    const char* radius;
    int vertices;
  } circles[] = {{"5", 12}, {"10", 12}, {"10.5", 18}, {"100", 41}, {"499", 140}, {"500", 135}};
  for (const Circle& c : circles) {
    Log log = calls_of(std::string("DrawCircle(1, 2, ") + c.radius + ");");
    EXPECT_EQ(count(log, "glVertex2d"), c.vertices) << c.radius;
    EXPECT_EQ(log.front(), "glBegin 2");
    EXPECT_EQ(log.back(), "glEnd");
  }
  // The first vertex is at angle 0: the centre (10, 20) plus the radius 3 along x.
  EXPECT_EQ(calls_of("DrawCircle(10, 20, 3);")[1], "glVertex2d 13 20");

  // A false texture disables texturing. Without a z, the corners go out as glVertex2d in the order
  // (x1,y1), (x2,y1), (x2,y2), (x1,y2).
  EXPECT_EQ(calls_of("DrawRect(false, 1, 2, 3, 4, 9);"),
            (Log{"glDisable 3553", "glBegin 7", "glVertex2d 1 2", "glVertex2d 3 2", "glVertex2d 3 4", "glVertex2d 1 4",
                 "glEnd"}));
  // With z 0.5 the corners become glVertex3d. The texture coordinates flip vertically: the first
  // corner gets (0.1, 0.4), that is (u1, v2).
  EXPECT_EQ(calls_of("DrawRect(5, 1, 2, 3, 4, 0.5, 0.1, 0.2, 0.3, 0.4);"),
            (Log{"glEnable 3553", "glBindTexture 3553 5", "glBegin 7", "glTexCoord2d 0.1 0.4", "glVertex3d 1 2 0.5",
                 "glTexCoord2d 0.3 0.4", "glVertex3d 3 2 0.5", "glTexCoord2d 0.3 0.2", "glVertex3d 3 4 0.5",
                 "glTexCoord2d 0.1 0.2", "glVertex3d 1 4 0.5", "glEnd"}));
  // With no coordinates given they default to 0 and 1, flipped the same way.
  EXPECT_EQ(calls_of("DrawRect(nil, 1, 2, 3, 4);")[1], "glTexCoord2d 0 1");
  // Six arguments give a z and only half a coordinate pair, so they are refused.
  EXPECT_EQ(run("DrawRect(true, 1, 2, 3, 4, 5, 6);"), "XARGUMENTS");
  EXPECT_EQ(run("DrawRect(\"t\", 1, 2, 3, 4);"), "XWRONGTYPE");

  // LINEAR reaches glTexParameteri, 1.5 reaches glTexParameterf, and four values go as an array to
  // glTexParameterfv.
  EXPECT_EQ(calls_of("TexParameter(TEXTURE_2D, TEXTURE_MIN_FILTER, LINEAR); TexParameter(TEXTURE_2D, 33082, 1.5); "
                     "TexParameter(TEXTURE_2D, TEXTURE_BORDER_COLOR, 1, 0, 0, 1);"),
            (Log{"glTexParameteri 3553 10241 9729", "glTexParameterf 3553 33082 1.5", "glTexParameterfv 3553 4100 p"}));
  EXPECT_EQ(run("TexParameter(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11);"), "XMANYARGS");
  // fovy 90 gives top = near × tan 45° = 1, and right = top × aspect 2 = 2: a frustum of -2..2 by
  // -1..1.
  EXPECT_EQ(calls_of("Perspective(90, 2, 1, 10);"), (Log{"glFrustum -2 2 -1 1 1 10"}));
  // Four coordinates select glVertex4d, three select glTexCoord3d, and a nil colour component is
  // sent as 0.
  EXPECT_EQ(calls_of("Vertex(1, 2, 3, 4); Color(0.5, 1, nil); TexCoord(1, 2, 3);"),
            (Log{"glVertex4d 1 2 3 4", "glColor3d 0.5 1 0", "glTexCoord3d 1 2 3"}));
}

TEST_F(OpenGlTest, UploadTextureConvertsAndSetsItsParameters) {
  ASSERT_EQ(run("Load();"), "ok");
  // A new name (1) is generated and bound, and the row length 3 is set through glPixelStorei 3314.
  // With HVCLAMP, each wrap parameter is set to 10496 and then to 33071.
  EXPECT_EQ(calls_of("if (UploadTexture(Surface[0, 3, 2, 32], HVCLAMP) != 1) throw 1;"),
            (Log{"glGenTextures 1", "glBindTexture 3553 1", "glPixelStorei 3314 3", "glTexParameteri 3553 10240 9729",
                 "glTexParameteri 3553 10241 9729", "glTexParameteri 3553 10242 10496",
                 "glTexParameteri 3553 10242 33071", "glTexParameteri 3553 10243 10496",
                 "glTexParameteri 3553 10243 33071", "glTexImage2D 3553 0 32856 3 2 0 6408 5121 p"}));
  // Without an alpha mask: RGB; rows of 5 pixels take 16 bytes, read as 5.
  Log log = calls_of("if (UploadTexture(Surface[0, 5, 1, 16], 0, 9) != 9) throw 1;");
  EXPECT_EQ(count(log, "glGenTextures"), 0);
  EXPECT_EQ(log[1], "glPixelStorei 3314 5");
  EXPECT_EQ(log.back(), "glTexImage2D 3553 0 32849 5 1 0 6407 5121 p");
  // Without HVCLAMP, each wrap parameter is set once, to 10497.
  EXPECT_EQ(count(log, "glTexParameteri 3553 10242 10497"), 1);

  // Mipmaps: made by glGenerateMipmap after the upload when it exists...
  log = calls_of("UploadTexture(Surface[0, 2, 2, 24], AUTOMIPMAP, 3);");
  EXPECT_EQ(count(log, "glHint 33170 4354"), 1);
  EXPECT_EQ(count(log, "glTexParameteri 3553 10241 9987"), 1);
  EXPECT_EQ(count(log, "glEnable 3553"), 1);
  EXPECT_EQ(log.back(), "glGenerateMipmap 3553");
  // ... else by the driver itself from OpenGL 1.4 to 3.0, read once.
  missing = {"glGenerateMipmap"};
  version = "1.4.2 old";
  ASSERT_EQ(run("Load();"), "ok");
  // The version is read once for both uploads, and flag 1 takes the same automatic-mipmap path as
  // AUTOMIPMAP.
  log = calls_of("UploadTexture(Surface[0, 2, 2, 24], AUTOMIPMAP, 3); UploadTexture(Surface[0, 2, 2, 24], 1, 3);");
  EXPECT_EQ(count(log, "glGetString"), 1);
  EXPECT_EQ(count(log, "glTexParameteri 3553 33169 1"), 2);
  version = "3.1";
  ASSERT_EQ(run("Load();"), "ok");
  log = calls_of("UploadTexture(Surface[0, 2, 2, 24], AUTOMIPMAP, 3);");
  // Version 3.1 is past the range, so neither mipmap path runs and the min filter stays 9729.
  EXPECT_EQ(count(log, "glTexParameteri 3553 33169 1"), 0);
  EXPECT_EQ(count(log, "glTexParameteri 3553 10241 9729"), 1);

  // A surface with no size given is refused before any texture work is done.
  EXPECT_EQ(run("UploadTexture(Surface[]);"), "XDEVICECONTROL");
  EXPECT_EQ(run("UploadTexture(Rect[]);"), "XWRONGTYPE");
  EXPECT_EQ(run("ReadPixels(nil, Surface[0, 2, 2, 24]);"), "XDEVICECONTROL");
}

}  // namespace
