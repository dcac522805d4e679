// kavro._kavro: the library's calls for Python. Arrays are made here with the GIL held, then
// filled with it released, so that threads read, make levels and convert side by side. Every
// Error of the library becomes the exception class of its cause, carrying the converter's
// message byte for byte in `.message` and its exit status in `.status`.
#include <kavro2tiff/kavro2tiff.hpp>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace py = pybind11;

namespace {

// The Python exception classes, made once while the module is set up and read by raise()
// afterwards. Each pointer keeps the reference its creation returned, so a class stays alive even
// if its name is deleted from the module. They are plain pointers, so no destructor touches Python
// objects after the interpreter has shut down.
struct Errors {
    PyObject* base = nullptr;
    PyObject* not_found = nullptr;
    PyObject* permission = nullptr;
    PyObject* directory = nullptr;
    PyObject* damaged = nullptr;
    PyObject* usage = nullptr;
    PyObject* memory = nullptr;
};
Errors errors;

// Makes one exception class below errors.base, which must therefore be set before the first call.
// With `also` given, the class has two bases, so a DamagedFileError is caught by `except
// KavroError` and by `except ValueError` alike; with null it has the one base.
PyObject* error_class(py::module_& m, const char* name, const char* doc, PyObject* also)
{
    // Python splits this name at its last dot: the part before it becomes the class's
    // `__module__`, so a traceback shows kavro and not the compiled submodule.
    const std::string qualified = std::string("kavro.") + name;
    PyObject* bases =
        also == nullptr ? py::make_tuple(py::handle(errors.base)).release().ptr()
                        : py::make_tuple(py::handle(errors.base), py::handle(also)).release().ptr();
    PyObject* type = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, bases, nullptr);
    // The new class holds its own reference to the bases, so this one is given up before the null
    // check, on both paths.
    Py_DECREF(bases);
    if (type == nullptr) {
        throw py::error_already_set();
    }
    // add_object takes a further reference for the module; the returned one goes to the caller to
    // keep.
    m.add_object(name, py::handle(type));
    return type;
}

// A text of the converter as Python text: its bytes as UTF-8, any other byte as a lone surrogate
// (as os.fsdecode decodes a path), so that a path in a message comes back whole.
py::str decoded(const std::string& text)
{
    // A lone byte 0xE9, for example, becomes U+DCE9, which os.fsencode turns back into the same
    // byte. Strict decoding would raise UnicodeDecodeError here and hide the converter's own
    // error.
    PyObject* made =
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape");
    if (made == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::str>(made);
}

// Raises the exception of the error's cause: its text without the surrounding blank lines as the
// argument, the message as kavro2tiff prints it in `message`, and `status`, `stream`.
void raise(const kavro::Error& error)
{
    // The base class and 0 stand for a cause with no class or errno of its own; a number of 0
    // leaves `errno` untouched below.
    PyObject* type = errors.base;
    int number = 0;
    switch (error.cause()) {
    case kavro::ErrorCause::NotFound:
        type = errors.not_found;
        number = ENOENT;
        break;
    case kavro::ErrorCause::PermissionDenied:
        type = errors.permission;
        number = EACCES;
        break;
    case kavro::ErrorCause::IsDirectory:
        type = errors.directory;
        number = EISDIR;
        break;
    case kavro::ErrorCause::Damaged:
        type = errors.damaged;
        break;
    case kavro::ErrorCause::Usage:
        type = errors.usage;
        break;
    case kavro::ErrorCause::OutOfMemory:
        type = errors.memory;
        break;
    case kavro::ErrorCause::Failed:
        break;
    }
    const std::string& message = error.message();
    // Only spaces and newlines are trimmed. "\nError!\n" gives begin 1 and end 6, so six
    // characters are kept. A message that is empty or all blank is passed on whole, since substr
    // from npos would throw.
    const std::size_t begin = message.find_first_not_of(" \n");
    const std::size_t end = message.find_last_not_of(" \n");
    const std::string text =
        begin == std::string::npos ? message : message.substr(begin, end - begin + 1);
    // The text is the sole argument, so str() gives it back unchanged even for the classes derived
    // from OSError; passing errno and text together would put "[Errno 2]" in front.
    py::object instance = py::reinterpret_borrow<py::object>(type)(decoded(text));
    instance.attr("message") = decoded(message);
    instance.attr("status") = error.status();
    instance.attr("stream") = error.stream() == kavro::Stream::Out ? "stdout" : "stderr";
    if (number != 0) {
        instance.attr("errno") = number;
    }
    // This only marks the exception as pending. The function then returns normally, and pybind11
    // reports the failure to Python.
    PyErr_SetObject(type, instance.ptr());
}

// What a Python `_File` holds. The methods that release the GIL copy the pointer first, so the
// opened file lives at least as long as their call.
struct File {
    std::shared_ptr<const kavro::KavroFile> file;
};

const char* kind_name(kavro::FileKind kind)
{
    return kind == kavro::FileKind::TargetChip        ? "target chip"
           : kind == kavro::FileKind::FullsceneTarget ? "fullscene target"
                                                      : "fullscene clutter";
}

kavro::LevelOptions options(bool enhance, const std::optional<std::string>& range,
                            const std::optional<std::string>& clip, bool db, int bits, int threads)
{
    // The views borrow the caller's strings, which live until the bound function returns. An
    // absent option stays absent, which differs from an empty string.
    kavro::LevelOptions made = kavro::level_options(
        enhance, db, range ? std::optional<std::string_view>(*range) : std::nullopt,
        clip ? std::optional<std::string_view>(*clip) : std::nullopt, bits);
    made.threads = threads;
    return made;
}

template <typename T> py::array_t<T> empty(std::int64_t rows, std::int64_t columns)
{
    // The array's memory is uninitialised, so it must be filled completely before Python sees it.
    return py::array_t<T>({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(columns)});
}

py::array read_rows(const File& self, std::int64_t first, std::int64_t count)
{
    const auto file = self.file;
    // Comparing count with rows - first avoids the overflow that first + count could have, and
    // testing `first` beforehand keeps the difference from going negative. With 100 rows, first 90
    // and count 10 pass and count 11 does not; first 100 with count 0 gives an array of no rows.
    // The test precedes the allocation because a negative or huge count would otherwise reach
    // numpy as a shape.
    if (first < 0 || count < 0 || first > file->rows() || count > file->rows() - first) {
        file->read_rows(first, count, nullptr, 0); // refuses the band, with its message
    }
    // Both branches are wrapped as py::array because the two typed arrays have no common type; the
    // wrapping shares the data.
    py::array out = file->sample_type() == kavro::SampleType::Float32
                        ? py::array(empty<float>(count, file->columns()))
                        : py::array(empty<std::uint16_t>(count, file->columns()));
    // The pointer and size are taken while the GIL is held, since they come from a Python object.
    // `out` keeps that object alive, so the pointer stays valid in the block below.
    void* data = out.mutable_data();
    const auto bytes = static_cast<std::size_t>(out.nbytes());
    {
        // The block ends the release before `out` is returned. If the read throws, unwinding takes
        // the GIL back too, so raise() can build Python objects.
        py::gil_scoped_release unlocked;
        file->read_rows(first, count, data, bytes);
    }
    return out;
}

py::array file_levels(const File& self, bool enhance, const std::optional<std::string>& range,
                      const std::optional<std::string>& clip, bool db, int bits, int threads)
{
    const auto file = self.file;
    // The options come first: they decide the element type, and refused ones cost no array. For
    // 128 by 128 samples the array has 16384 bytes at 8 bits and 32768 at 16.
    const kavro::LevelOptions made = options(enhance, range, clip, db, bits, threads);
    py::array out = made.scaling.sixteen_bits
                        ? py::array(empty<std::uint16_t>(file->rows(), file->columns()))
                        : py::array(empty<std::uint8_t>(file->rows(), file->columns()));
    void* data = out.mutable_data();
    const auto bytes = static_cast<std::size_t>(out.nbytes());
    {
        py::gil_scoped_release unlocked;
        file->make_levels(made, data, bytes);
    }
    return out;
}

py::array sample_levels(const py::array& samples, int kind, bool enhance,
                        const std::optional<std::string>& range,
                        const std::optional<std::string>& clip, bool db, int bits, int threads)
{
    const auto file_kind = static_cast<kavro::FileKind>(kind);
    const kavro::LevelOptions made = options(enhance, range, clip, db, bits, threads);
    // Any kind other than TargetChip takes its samples as uint16.
    const bool chip = file_kind == kavro::FileKind::TargetChip;
    // C order, native byte order, of the kind's own type (the Python side converts).
    const py::array held =
        chip ? py::array(py::array_t<float, py::array::c_style | py::array::forcecast>(samples))
             : py::array(
                   py::array_t<std::uint16_t, py::array::c_style | py::array::forcecast>(samples));
    // The result takes the samples' shape whatever their number of dimensions: (3, 4, 5) stays (3,
    // 4, 5).
    std::vector<py::ssize_t> shape(held.shape(), held.shape() + held.ndim());
    py::array out = made.scaling.sixteen_bits ? py::array(py::array_t<std::uint16_t>(shape))
                                              : py::array(py::array_t<std::uint8_t>(shape));
    const void* from = held.data();
    // `count` is in samples but `bytes` is in bytes of output: 60 samples need 60 bytes at 8 bits
    // and 120 at 16. `held` and `out` own their arrays throughout the block, so both pointers
    // outlast the released GIL.
    const auto count = static_cast<std::size_t>(held.size());
    void* data = out.mutable_data();
    const auto bytes = static_cast<std::size_t>(out.nbytes());
    {
        py::gil_scoped_release unlocked;
        kavro::make_sample_levels(file_kind, from, count, made, data, bytes);
    }
    return out;
}

void convert(const std::string& input, const std::string& output, bool enhance,
             const std::optional<std::string>& range, const std::optional<std::string>& clip,
             bool db, int bits, const std::optional<std::string>& compress, bool tiles, bool header,
             const std::optional<std::string>& header_path, int threads)
{
    // Everything that can refuse an option runs before the GIL is released and before convert_file
    // is called.
    const kavro::LevelOptions made = options(enhance, range, clip, db, bits, threads);
    kavro::ConvertOptions run;
    run.enhance = made.enhance;
    run.scaling = made.scaling;
    run.layout = kavro::layout_options(
        compress ? std::optional<std::string_view>(*compress) : std::nullopt, tiles);
    // Naming a path asks for the copy by itself, even when `header` is false.
    run.header_copy = header || header_path.has_value();
    run.header_path = header_path;
    run.threads = threads;
    // No inner block is needed: from here on only C++ values are used, and the GIL is taken back
    // on return or throw.
    py::gil_scoped_release unlocked;
    kavro::convert_file(input, output, run);
}

std::string describe_json(const std::string& path)
{
    py::gil_scoped_release unlocked;
    // The qualifier matters, as the unqualified name would call this function again. pybind11
    // makes the Python string from the result after the GIL is back.
    return kavro::describe_json(path);
}

} // namespace

PYBIND11_MODULE(_kavro, m)
{
    m.doc() = "The compiled part of kavro; use the kavro package.";
    // Made before all the others, which take it as their first base.
    errors.base = PyErr_NewExceptionWithDoc(
        "kavro.KavroError",
        "A failure of the converter. str() is its message; .message is the text kavro2tiff\n"
        "prints for it, byte for byte; .status its exit status; .stream where it prints it.",
        PyExc_Exception, nullptr);
    if (errors.base == nullptr) {
        throw py::error_already_set();
    }
    m.add_object("KavroError", py::handle(errors.base));
    errors.not_found =
        error_class(m, "KavroFileNotFoundError",
                    "The input, or a folder on its path, does not exist.", PyExc_FileNotFoundError);
    errors.permission =
        error_class(m, "KavroPermissionError", "The input may not be read.", PyExc_PermissionError);
    errors.directory =
        error_class(m, "KavroIsADirectoryError", "The input is a folder.", PyExc_IsADirectoryError);
    errors.damaged = error_class(
        m, "DamagedFileError",
        "The file is no convertible KAVRO file: its header, its size, or samples without spread.",
        PyExc_ValueError);
    errors.usage = error_class(m, "KavroUsageError",
                               "Options or arguments that kavro2tiff refuses (exit status 2).",
                               PyExc_ValueError);
    errors.memory =
        error_class(m, "KavroMemoryError", "The converter ran out of memory.", PyExc_MemoryError);
    // pybind11 stores a translator as a plain function pointer, so the lambda can capture nothing
    // and the classes have to sit in the global `errors`. An exception other than kavro::Error
    // leaves the lambda and goes on to the next translator, so std::bad_alloc still becomes
    // MemoryError.
    py::register_exception_translator([](std::exception_ptr pending) {
        try {
            if (pending) {
                std::rethrow_exception(pending);
            }
        } catch (const kavro::Error& error) {
            raise(error);
        }
    });

    py::class_<File>(m, "_File")
        .def(py::init([](const std::string& path) {
                 // Declared outside the block so that it outlives the GIL release, under which the
                 // file is opened.
                 std::shared_ptr<const kavro::KavroFile> file;
                 {
                     py::gil_scoped_release unlocked;
                     file = std::make_shared<const kavro::KavroFile>(kavro::KavroFile::open(path));
                 }
                 return File{std::move(file)};
             }),
             py::arg("path"))
        .def_property_readonly("header",
                               [](const File& self) {
                                   const kavro::FileHeader& h = self.file->header();
                                   // A new dict for each access, so changing it in Python leaves
                                   // the file's header as it was.
                                   py::dict d;
                                   d["ValcrinHeaderLength"] = h.header_length;
                                   d["native_header_length"] = h.native_header_length;
                                   d["NumberOfColumns"] = h.columns;
                                   d["NumberOfRows"] = h.rows;
                                   d["RadarMode"] = h.radar_mode;
                                   return d;
                               })
        .def_property_readonly("kind",
                               [](const File& self) { return kind_name(self.file->kind()); })
        .def_property_readonly("rows", [](const File& self) { return self.file->rows(); })
        .def_property_readonly("columns", [](const File& self) { return self.file->columns(); })
        .def_property_readonly(
            "is_chip",
            [](const File& self) { return self.file->sample_type() == kavro::SampleType::Float32; })
        .def_property_readonly("data_offset",
                               [](const File& self) { return self.file->data_offset(); })
        .def("read_rows", &read_rows, py::arg("first"), py::arg("count"))
        .def("levels", &file_levels, py::arg("enhance"), py::arg("range"), py::arg("clip"),
             py::arg("db"), py::arg("bits"), py::arg("threads"));
    // The names have no defaults, so Python must pass every argument.
    m.def("sample_levels", &sample_levels, py::arg("samples"), py::arg("kind"), py::arg("enhance"),
          py::arg("range"), py::arg("clip"), py::arg("db"), py::arg("bits"), py::arg("threads"));
    // Names are matched to parameters by position alone. Swapping two of the same type, such as
    // `db` and `tiles`, would misroute them only if their order here and in convert() differed, so
    // both lists must change together.
    m.def("convert", &convert, py::arg("src"), py::arg("dst"), py::arg("enhance"), py::arg("range"),
          py::arg("clip"), py::arg("db"), py::arg("bits"), py::arg("compress"), py::arg("tiles"),
          py::arg("header"), py::arg("header_path"), py::arg("threads"));
    m.def("describe_json", &describe_json, py::arg("path"));
}
