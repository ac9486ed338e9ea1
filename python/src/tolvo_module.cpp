// tolvo._tolvo: the extension under the tolvo package, over the library's
// C interface <tolvo/tolvo.h> alone.
//
// pybind11 (Debian's pybind11-dev, headers only) rather than the CPython
// C API: the project is C++, and pybind11 gives the encoder, the decoder,
// files and the GIL release as scoped objects that are undone on every
// error path, with exceptions translated in one place; numpy arrays come
// through pybind11/numpy.h, which needs no numpy headers at build time.
//
// Every coding call and every file read and write runs with the GIL
// released. Arguments are checked, and arrays converted, before that.
#include <fcntl.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <sys/stat.h>
#include <tolvo/tolvo.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

constexpr size_t kFrameBytes = 4;
constexpr size_t kChunk = 1 << 20;  // file reads and writes
constexpr int kRate = 44100;

// ---- errors ------------------------------------------------------------------

// A library status, raised as the tolvo.Error subclass for its code.
struct StatusError {
    tolvo_status status;
    tolvo_header_field field = TOLVO_FIELD_NONE;
};

// A failed system call: OSError (FileNotFoundError, ...) with the file name.
struct SystemError {
    int error;
    std::string path;
};

PyObject* error_class = nullptr;
PyObject* not_tvo_class = nullptr;
PyObject* header_class = nullptr;
PyObject* corrupt_class = nullptr;
PyObject* truncated_class = nullptr;

[[noreturn]] void fail(tolvo_status status) { throw StatusError{status}; }

void check(tolvo_status status) {
    if (TOLVO_IS_ERROR(status)) fail(status);
}

const char* field_name(tolvo_header_field field) {
    switch (field) {
    case TOLVO_FIELD_ENCODER: return "encoder";
    case TOLVO_FIELD_PREDICTOR: return "predictor";
    case TOLVO_FIELD_K_HISTORY_SIZE: return "k_history_size";
    case TOLVO_FIELD_FRAME_SIZE: return "frame_size";
    case TOLVO_FIELD_STEREO: return "stereo";
    default: return nullptr;
    }
}

void raise_status(const StatusError& e) {
    if (e.status == TOLVO_ERROR_MEMORY) {
        PyErr_NoMemory();
        return;
    }
    PyObject* cls = error_class;
    switch (e.status) {
    case TOLVO_ERROR_NOT_TVO: cls = not_tvo_class; break;
    case TOLVO_ERROR_HEADER: cls = header_class; break;
    case TOLVO_ERROR_CORRUPT: cls = corrupt_class; break;
    case TOLVO_ERROR_TRUNCATED: cls = truncated_class; break;
    default: break;
    }
    py::object exc = py::reinterpret_steal<py::object>(
        PyObject_CallFunction(cls, "s", tolvo_status_string(e.status)));
    if (!exc) return;  // the call's own error stands
    exc.attr("code") = static_cast<int>(e.status);
    const char* field = field_name(e.field);
    exc.attr("field") = field ? py::object(py::str(field)) : py::object(py::none());
    PyErr_SetObject(cls, exc.ptr());
}

void raise_system(const SystemError& e) {
    errno = e.error;
    py::object name = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeFSDefaultAndSize(e.path.data(), static_cast<Py_ssize_t>(e.path.size())));
    if (!name) return;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
}

// ---- arguments ---------------------------------------------------------------

// os.fsencode: str, bytes or a path-like object.
std::string file_name(const py::handle& path) {
    py::bytes encoded = py::module_::import("os").attr("fsencode")(path);
    return std::string(encoded);
}

// The PCM data of an int16 array of shape (frames, 2), as little-endian
// bytes in one block (converted only when the array is not already so).
py::array pcm_array(const py::handle& data) {
    if (!py::isinstance<py::array>(data)) {
        throw py::type_error("data must be a numpy array of int16 with shape (frames, 2), not " +
                             std::string(py::str(py::type::of(data).attr("__name__"))));
    }
    auto array = py::reinterpret_borrow<py::array>(data);
    py::dtype dtype = array.dtype();
    if (dtype.kind() != 'i' || dtype.itemsize() != 2) {
        throw py::type_error("data must be an int16 array, not " + std::string(py::str(dtype)));
    }
    if (array.ndim() != 2 || array.shape(1) != 2) {
        std::string shape = py::str(array.attr("shape"));
        throw py::value_error("data must have the shape (frames, 2), not " + shape);
    }
    py::object converted = py::module_::import("numpy").attr("ascontiguousarray")(array, "<i2");
    return py::reinterpret_borrow<py::array>(converted);
}

tolvo_settings make_settings(long long encoder, long long predictor, long long k_history_size,
                             long long frame_size, bool stereo) {
    if (encoder < 1 || encoder > 3) {
        throw py::value_error("encoder must be 1, 2 or 3, not " + std::to_string(encoder));
    }
    if (predictor < 0 || predictor > 5) {
        throw py::value_error("predictor must be 0 to 5, not " + std::to_string(predictor));
    }
    if (k_history_size < 1 || k_history_size > 256) {
        throw py::value_error("k_history_size must be 1 to 256, not " + std::to_string(k_history_size));
    }
    if (frame_size < 64 || frame_size > INT32_MAX) {
        throw py::value_error("frame_size must be 64 to 2147483647, not " + std::to_string(frame_size));
    }
    tolvo_settings s;
    tolvo_default_settings(&s);
    s.encoder = static_cast<tolvo_encoder_kind>(encoder);
    s.predictor = static_cast<tolvo_predictor>(predictor + 1);  // the library counts from 1
    s.k_history_size = static_cast<uint32_t>(k_history_size);
    s.frame_size = static_cast<uint32_t>(frame_size);
    s.stereo = stereo ? TOLVO_STEREO_MID_AVE : TOLVO_STEREO_NONE;
    return s;
}

void check_pcm_length(size_t bytes) {
    if (bytes > UINT32_MAX) {
        throw py::value_error("a .tvo file holds at most 4294967295 bytes of PCM data (1073741823 frames)");
    }
}

// ---- coding ------------------------------------------------------------------

struct EncoderFree {
    void operator()(tolvo_encoder* e) const { tolvo_encoder_free(e); }
};
struct DecoderFree {
    void operator()(tolvo_decoder* d) const { tolvo_decoder_free(d); }
};
using Encoder = std::unique_ptr<tolvo_encoder, EncoderFree>;
using Decoder = std::unique_ptr<tolvo_decoder, DecoderFree>;

Encoder new_encoder(const tolvo_settings& settings, size_t pcm_bytes) {
    Encoder e(tolvo_encoder_create());
    if (!e) fail(TOLVO_ERROR_MEMORY);
    check(tolvo_encoder_begin(e.get(), &settings, pcm_bytes, 0));
    return e;
}

Decoder new_decoder() {
    Decoder d(tolvo_decoder_create());
    if (!d) fail(TOLVO_ERROR_MEMORY);
    check(tolvo_decoder_begin(d.get(), 0));
    return d;
}

// Encodes all of the PCM data, handing the image to `sink` in pieces.
template <class Sink>
void encode(const void* pcm, size_t bytes, const tolvo_settings& settings, Sink&& sink) {
    Encoder e = new_encoder(settings, bytes);
    std::vector<unsigned char> out(kChunk);
    tolvo_in_buffer in{pcm, bytes, 0};
    for (;;) {
        tolvo_out_buffer o{out.data(), out.size(), 0};
        tolvo_status st = tolvo_encoder_compress(e.get(), &o, &in, 1);
        check(st);
        sink(out.data(), o.pos);
        if (st == TOLVO_END) return;
    }
}

// At least 4 bits a pair: each of its two codes has a sign bit and the bit
// that ends its unary part. A stream shorter than that cannot hold the
// length its header claims, so no array is made for it; it is decoded into
// a scratch buffer instead, for the library's own error.
bool stream_can_hold(uint64_t stream_bytes, uint64_t frames) { return stream_bytes >= frames / 2; }

uint64_t frames_of(uint32_t pcm_bytes) { return (static_cast<uint64_t>(pcm_bytes) + kFrameBytes - 1) / kFrameBytes; }

py::array_t<int16_t> new_frames(uint64_t frames) {
    return py::array_t<int16_t>({static_cast<py::ssize_t>(frames), static_cast<py::ssize_t>(2)});
}

// Zeros after the decoded bytes up to the end of the last frame: a last
// pair the data only partly covers was coded completed with zeros.
void complete_frame(unsigned char* dst, size_t decoded, size_t capacity) {
    std::memset(dst + decoded, 0, capacity - decoded);
}

// ---- files ---------------------------------------------------------------------

class File {
public:
    File(const std::string& path, int flags, mode_t mode = 0) : path_(path) {
        do fd_ = ::open(path.c_str(), flags | O_CLOEXEC, mode);
        while (fd_ < 0 && errno == EINTR);
        if (fd_ < 0) throw SystemError{errno, path};
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Bytes read, fewer only at the end of the file.
    size_t read(void* dst, size_t n) {
        size_t got = 0;
        while (got < n) {
            ssize_t r = ::read(fd_, static_cast<char*>(dst) + got, n - got);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) throw SystemError{errno, path_};
            if (r == 0) break;
            got += static_cast<size_t>(r);
        }
        return got;
    }
    void write(const void* src, size_t n) {
        size_t done = 0;
        while (done < n) {
            ssize_t w = ::write(fd_, static_cast<const char*>(src) + done, n - done);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) throw SystemError{errno, path_};
            done += static_cast<size_t>(w);
        }
    }
    // -1 when it is not a regular file.
    int64_t size() const {
        struct stat st;
        if (::fstat(fd_, &st) != 0) throw SystemError{errno, path_};
        return S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : -1;
    }
    void sync() {
        if (::fsync(fd_) != 0) throw SystemError{errno, path_};
    }
    void close() {
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0 && errno != EINTR) throw SystemError{errno, path_};
    }

private:
    std::string path_;
    int fd_ = -1;
};

std::string folder_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Written under a hidden temporary name beside the file (.NAME.XXXXXX),
// synced, and renamed into place: an existing file is replaced whole or
// not at all. Created with mode 0666 less the umask, as open() does.
class AtomicFile {
public:
    explicit AtomicFile(const std::string& path) : path_(path) {
        size_t slash = path.rfind('/');
        std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
        std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        std::random_device seed;
        std::mt19937 random(seed());
        static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        for (int attempt = 0;; ++attempt) {
            std::string tail;
            for (int i = 0; i < 6; ++i) tail += letters[random() % (sizeof letters - 1)];
            temp_ = folder + "." + name + "." + tail;
            try {
                file_ = std::make_unique<File>(temp_, O_WRONLY | O_CREAT | O_EXCL, 0666);
                return;
            } catch (const SystemError& e) {
                if (e.error != EEXIST || attempt == 100) throw;
            }
        }
    }
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;
    ~AtomicFile() {
        if (!committed_) {
            file_.reset();
            ::unlink(temp_.c_str());
        }
    }
    void write(const void* src, size_t n) { file_->write(src, n); }
    void commit() {
        file_->sync();
        file_->close();
        if (::rename(temp_.c_str(), path_.c_str()) != 0) throw SystemError{errno, path_};
        committed_ = true;
        // The rename itself made durable; a folder that cannot be synced
        // (some file systems) leaves the file in place all the same.
        int dir = ::open(folder_of(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            ::fsync(dir);
            ::close(dir);
        }
    }

private:
    std::string path_, temp_;
    std::unique_ptr<File> file_;
    bool committed_ = false;
};

// ---- the reader ------------------------------------------------------------------

// A .tvo file decoded a block at a time, for files larger than memory. One
// thread at a time: a call while another thread's call runs (with the GIL
// released) is refused, as io's buffered files refuse reentrant calls.
class Reader {
public:
    explicit Reader(const py::object& path) : name_(file_name(path)) {
        py::gil_scoped_release release;
        file_ = std::make_unique<File>(name_, O_RDONLY);
        file_size_ = file_->size();
        decoder_ = new_decoder();
        buffer_.resize(kChunk);
        fill();
        tolvo_status st = tolvo_read_header(buffer_.data(), have_, &header_);
        if (TOLVO_IS_ERROR(st)) throw StatusError{st, header_.bad_field};
        frames_ = frames_of(header_.pcm_bytes);
    }

    const tolvo_header_info& header() const { return header_; }
    uint64_t frames() const { return frames_; }
    uint64_t position() const { return position_; }

    // Up to `count` frames from the current position (all that remain with
    // a negative count); fewer only at the end.
    py::array_t<int16_t> read(long long count) {
        Busy busy(this);
        if (!file_) throw py::value_error("read from a closed tolvo.Reader");
        if (failed_) throw *failed_;
        uint64_t left = frames_ - position_;
        uint64_t n = count < 0 ? left : std::min<uint64_t>(left, static_cast<uint64_t>(count));
        uint64_t stream = file_size_ > TOLVO_HEADER_BYTES ? file_size_ - TOLVO_HEADER_BYTES : 0;
        if (position_ == 0 && n > 0 && file_size_ >= 0 && !stream_can_hold(stream, frames_)) {
            py::gil_scoped_release release;
            std::vector<unsigned char> scratch(1 << 16);
            guarded([&] {
                while (!decode_into(scratch.data(), scratch.size(), false)) {
                }
                fail(TOLVO_ERROR_TRUNCATED);  // not reached: see stream_can_hold
            });
        }
        py::array_t<int16_t> frames = new_frames(n);
        auto* dst = reinterpret_cast<unsigned char*>(frames.mutable_data());
        {
            py::gil_scoped_release release;
            guarded([&] { decode_into(dst, n * kFrameBytes, position_ + n == frames_); });
        }
        position_ += n;
        return frames;
    }

    void close() {
        Busy busy(this);
        file_.reset();
        decoder_.reset();
    }
    bool closed() const { return !file_; }

private:
    struct Busy {
        explicit Busy(Reader* r) : reader(r) {
            if (reader->busy_) throw std::runtime_error("tolvo.Reader used by two threads at once");
            reader->busy_ = true;
        }
        ~Busy() { reader->busy_ = false; }
        Reader* reader;
    };

    // A stream error stays: every later read raises it again.
    template <class F>
    void guarded(F&& f) {
        try {
            f();
        } catch (const StatusError& e) {
            failed_ = std::make_unique<StatusError>(e);
            throw;
        }
    }

    // Reads more of the file after what the buffer holds.
    void fill() {
        if (pos_ > 0) {
            std::memmove(buffer_.data(), buffer_.data() + pos_, have_ - pos_);
            have_ -= pos_;
            pos_ = 0;
        }
        have_ += file_->read(buffer_.data() + have_, buffer_.size() - have_);
        at_end_ = have_ < buffer_.size();
    }

    // Fills dst; with `last`, on to the end of the stream, which the
    // decoder confirms once it has read the closing word. True at the end.
    bool decode_into(unsigned char* dst, size_t bytes, bool last) {
        tolvo_out_buffer out{dst, bytes, 0};
        for (;;) {
            tolvo_in_buffer in{buffer_.data(), have_, pos_};
            tolvo_status st = tolvo_decoder_decompress(decoder_.get(), &out, &in, at_end_);
            pos_ = in.pos;
            check(st);
            if (st == TOLVO_END) {
                complete_frame(dst, out.pos, bytes);
                return true;
            }
            if (st == TOLVO_NEED_INPUT) {
                if (at_end_) fail(TOLVO_ERROR_TRUNCATED);  // the library says so itself
                fill();
            } else if (out.pos == out.size) {
                if (!last) return false;
                fail(TOLVO_ERROR_CORRUPT);  // more samples than the header's length
            }
        }
    }

    std::string name_;
    std::unique_ptr<File> file_;
    int64_t file_size_ = -1;
    Decoder decoder_;
    std::vector<unsigned char> buffer_;
    size_t have_ = 0, pos_ = 0;
    bool at_end_ = false;
    bool busy_ = false;
    std::unique_ptr<StatusError> failed_;
    tolvo_header_info header_{};
    uint64_t frames_ = 0, position_ = 0;
};

py::dict header_dict(const tolvo_header_info& h) {
    py::dict d;
    d["frames"] = frames_of(h.pcm_bytes);
    d["pcm_bytes"] = h.pcm_bytes;
    d["encoder"] = static_cast<int>(h.settings.encoder);
    d["predictor"] = static_cast<int>(h.settings.predictor) - 1;
    d["k_history_size"] = h.settings.k_history_size;
    d["frame_size"] = h.settings.frame_size;
    d["stereo"] = h.settings.stereo == TOLVO_STEREO_MID_AVE;
    d["header_version"] = h.header_version;
    return d;
}

// ---- the functions ---------------------------------------------------------------

py::bytes compress(const py::handle& data, long long encoder, long long predictor, long long k_history_size,
                   long long frame_size, bool stereo) {
    tolvo_settings settings = make_settings(encoder, predictor, k_history_size, frame_size, stereo);
    py::array pcm = pcm_array(data);
    size_t bytes = static_cast<size_t>(pcm.nbytes());
    check_pcm_length(bytes);
    std::vector<unsigned char> image;
    {
        py::gil_scoped_release release;
        image.reserve(bytes / 2 + 4096);
        encode(pcm.data(), bytes, settings,
               [&](const unsigned char* p, size_t n) { image.insert(image.end(), p, p + n); });
    }
    return py::bytes(reinterpret_cast<const char*>(image.data()), image.size());
}

void write_file(const py::object& path, const py::handle& data, int samplerate, long long encoder, long long predictor,
           long long k_history_size, long long frame_size, bool stereo) {
    if (samplerate != kRate) {
        throw py::value_error("a .tvo file holds 44100 Hz audio, not " + std::to_string(samplerate) + " Hz");
    }
    tolvo_settings settings = make_settings(encoder, predictor, k_history_size, frame_size, stereo);
    py::array pcm = pcm_array(data);
    size_t bytes = static_cast<size_t>(pcm.nbytes());
    check_pcm_length(bytes);
    std::string name = file_name(path);
    py::gil_scoped_release release;
    AtomicFile out(name);
    encode(pcm.data(), bytes, settings, [&](const unsigned char* p, size_t n) { out.write(p, n); });
    out.commit();
}

py::array_t<int16_t> decompress(const py::buffer& image) {
    Py_buffer view;
    if (PyObject_GetBuffer(image.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    std::unique_ptr<Py_buffer, void (*)(Py_buffer*)> release_view(&view, PyBuffer_Release);
    const auto* src = static_cast<const unsigned char*>(view.buf);
    size_t size = static_cast<size_t>(view.len);

    tolvo_header_info header{};
    tolvo_status st = tolvo_read_header(src, size, &header);
    if (TOLVO_IS_ERROR(st)) throw StatusError{st, header.bad_field};
    uint64_t frames = frames_of(header.pcm_bytes);
    if (!stream_can_hold(size - TOLVO_HEADER_BYTES, frames)) {
        py::gil_scoped_release release;
        Decoder d = new_decoder();
        std::vector<unsigned char> scratch(1 << 16);
        tolvo_in_buffer in{src, size, 0};
        for (;;) {
            tolvo_out_buffer out{scratch.data(), scratch.size(), 0};
            st = tolvo_decoder_decompress(d.get(), &out, &in, 1);
            check(st);
            if (st == TOLVO_END) fail(TOLVO_ERROR_TRUNCATED);  // not reached: see stream_can_hold
        }
    }
    py::array_t<int16_t> pcm = new_frames(frames);
    auto* dst = reinterpret_cast<unsigned char*>(pcm.mutable_data());
    {
        py::gil_scoped_release release;
        size_t written = 0;
        check(tolvo_decompress(dst, frames * kFrameBytes, &written, src, size));
        complete_frame(dst, written, frames * kFrameBytes);
    }
    return pcm;
}

py::dict read_header(const py::object& path) {
    std::string name = file_name(path);
    tolvo_header_info header{};
    {
        py::gil_scoped_release release;
        File file(name, O_RDONLY);
        unsigned char bytes[TOLVO_HEADER_BYTES];
        size_t got = file.read(bytes, sizeof bytes);
        tolvo_status st = tolvo_read_header(bytes, got, &header);
        if (TOLVO_IS_ERROR(st)) throw StatusError{st, header.bad_field};
    }
    return header_dict(header);
}

PyObject* new_error_class(py::module_& m, const char* name, PyObject* base, const char* doc, int code) {
    std::string full = std::string("tolvo.") + name;
    PyObject* cls = PyErr_NewExceptionWithDoc(full.c_str(), doc, base, nullptr);
    if (!cls) throw py::error_already_set();
    py::handle(cls).attr("code") = code;
    py::handle(cls).attr("field") = py::none();
    m.add_object(name, py::handle(cls));
    return cls;
}

}  // namespace

PYBIND11_MODULE(_tolvo, m) {
    m.doc() = "The compiled part of the tolvo package; use the package.";

    error_class = new_error_class(m, "Error", PyExc_Exception,
                                  "A .tvo stream or header the library refuses. code is the library's "
                                  "status (a negative number), str() its description.",
                                  static_cast<int>(TOLVO_ERROR_PARAMETER));
    not_tvo_class = new_error_class(m, "NotTvoError", error_class, "The data does not start with \"TLVO\".",
                                    TOLVO_ERROR_NOT_TVO);
    header_class = new_error_class(m, "HeaderError", error_class,
                                   "A header field out of range; field names it.", TOLVO_ERROR_HEADER);
    corrupt_class = new_error_class(m, "CorruptError", error_class,
                                    "The stream decodes to values no encoder writes.", TOLVO_ERROR_CORRUPT);
    truncated_class = new_error_class(m, "TruncatedError", error_class,
                                      "The stream ends before its last sample.", TOLVO_ERROR_TRUNCATED);
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const StatusError& e) {
            raise_status(e);
        } catch (const SystemError& e) {
            raise_system(e);
        }
    });

    tolvo_settings d;
    tolvo_default_settings(&d);
    const long long encoder = d.encoder, predictor = static_cast<long long>(d.predictor) - 1,
                    k_history_size = d.k_history_size, frame_size = d.frame_size;
    const bool stereo = d.stereo == TOLVO_STEREO_MID_AVE;

    m.def("compress", &compress, py::arg("data"), py::kw_only(), py::arg("encoder") = encoder,
          py::arg("predictor") = predictor, py::arg("k_history_size") = k_history_size,
          py::arg("frame_size") = frame_size, py::arg("stereo") = stereo,
          "The .tvo image of an int16 array of shape (frames, 2), as bytes. The settings are the\n"
          "program's options: encoder -en, predictor -pr, k_history_size -kh, frame_size -fr,\n"
          "stereo=False -ns.");
    m.def("write", &write_file, py::arg("path"), py::arg("data"), py::arg("samplerate") = kRate, py::kw_only(),
          py::arg("encoder") = encoder, py::arg("predictor") = predictor,
          py::arg("k_history_size") = k_history_size, py::arg("frame_size") = frame_size,
          py::arg("stereo") = stereo,
          "Writes an int16 array of shape (frames, 2) as a .tvo file, under a temporary name that is "
          "renamed into place once the file is complete and synced.");
    m.def("decompress", &decompress, py::arg("data"),
          "The int16 array of shape (frames, 2) a .tvo image (bytes-like) holds.");
    m.def("read_header", &read_header, py::arg("path"), "The header of a .tvo file, as a dict.");
    m.def("status_string", [](int code) { return tolvo_status_string(static_cast<tolvo_status>(code)); },
          py::arg("code"), "The library's description of a status code.");
    m.attr("library_version") = tolvo_version_string();

    py::class_<Reader>(m, "_Reader")
        .def(py::init<const py::object&>(), py::arg("path"))
        .def("read", &Reader::read, py::arg("frames") = -1)
        .def("close", &Reader::close)
        .def_property_readonly("closed", &Reader::closed)
        .def_property_readonly("frames", &Reader::frames)
        .def_property_readonly("position", &Reader::position)
        .def_property_readonly("header", [](const Reader& r) { return header_dict(r.header()); });
}
