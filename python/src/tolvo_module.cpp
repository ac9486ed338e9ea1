// tolvo._tolvo: the coding half of the tolvo package, over <tolvo/tolvo.h>
// alone: arrays and bytes in and out; the package's Python half does files.
// pybind11 (headers only) frees encoders and decoders on every error path
// and turns statuses into the exceptions registered here, in one translator.
// Coding runs with the GIL released, after the arguments are checked.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <tolvo/tolvo.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace py = pybind11;

namespace {

constexpr size_t kFrameBytes = 4;
constexpr size_t kChunk = 1 << 20;  // the pieces of an image handed over at a time

// ---- errors ------------------------------------------------------------------

// A library status, raised as the tolvo.Error subclass of its code.
struct StatusError {
    tolvo_status status;
    tolvo_header_field field = TOLVO_FIELD_NONE;
};

[[noreturn]] void fail(tolvo_status status, tolvo_header_field field = TOLVO_FIELD_NONE) {
    throw StatusError{status, field};
}

tolvo_status check(tolvo_status status) {
    if (TOLVO_IS_ERROR(status)) fail(status);
    return status;
}

struct ErrorKind {
    tolvo_status status;
    const char* name;
    const char* doc;
};

// The first is the base of the others, and the class of any other status.
constexpr ErrorKind kErrors[] = {
    {TOLVO_ERROR_PARAMETER, "Error",
     "A .tvo stream or header the library refuses; str() is the library's text.\n\nAttributes\n----------\n"
     "code : int\n    The library's status.\nfield : str or None\n    The header field out of range."},
    {TOLVO_ERROR_NOT_TVO, "NotTvoError", "The data does not start with \"TLVO\"."},
    {TOLVO_ERROR_HEADER, "HeaderError", "A header field out of range; field names it."},
    {TOLVO_ERROR_CORRUPT, "CorruptError", "The stream decodes to values no encoder writes."},
    {TOLVO_ERROR_TRUNCATED, "TruncatedError", "The stream ends before its last sample."},
};
py::handle error_classes[std::size(kErrors)];  // held for the life of the process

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
    py::handle cls = error_classes[0];
    for (size_t i = 0; i < std::size(kErrors); ++i) {
        if (kErrors[i].status == e.status) cls = error_classes[i];
    }
    py::object exc = cls(tolvo_status_string(e.status));
    exc.attr("code") = static_cast<int>(e.status);
    const char* field = field_name(e.field);
    exc.attr("field") = field ? py::object(py::str(field)) : py::object(py::none());
    PyErr_SetObject(cls.ptr(), exc.ptr());
}

// ---- arguments ---------------------------------------------------------------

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
    static py::handle contiguous = py::object(py::module_::import("numpy").attr("ascontiguousarray")).release();
    return py::reinterpret_steal<py::array>(contiguous(array, "<i2").release());
}

void check_length(uint64_t bytes) {
    if (bytes > UINT32_MAX) {
        throw py::value_error("a .tvo file holds at most 4294967295 bytes of PCM data (1073741823 frames)");
    }
}

long long in_range(const char* name, long long value, long long low, long long high) {
    if (value < low || value > high) {
        throw py::value_error(std::string(name) + " must be " + std::to_string(low) + " to " + std::to_string(high) +
                              ", not " + std::to_string(value));
    }
    return value;
}

unsigned thread_flags(long long threads) { return in_range("threads", threads, 1, 2) == 2 ? TOLVO_FLAG_TWO_THREADS : 0; }

struct Coding {
    tolvo_settings settings;
    unsigned flags;
};

Coding make_coding(long long encoder, long long predictor, long long k_history_size, long long frame_size,
                   bool stereo, long long threads) {
    Coding c{{}, thread_flags(threads)};
    tolvo_default_settings(&c.settings);
    c.settings.encoder = static_cast<int>(in_range("encoder", encoder, 1, 3));
    c.settings.predictor = static_cast<int>(in_range("predictor", predictor, 0, 5)) + 1;  // the library counts from 1
    c.settings.k_history_size = static_cast<uint32_t>(in_range("k_history_size", k_history_size, 1, 256));
    c.settings.frame_size = static_cast<uint32_t>(in_range("frame_size", frame_size, 64, INT32_MAX));
    c.settings.stereo = stereo ? TOLVO_STEREO_MID_AVE : TOLVO_STEREO_NONE;
    return c;
}

// The keywords of make_coding, with the library's defaults, after a "*".
auto coding_args() {
    tolvo_settings d;
    tolvo_default_settings(&d);
    return std::make_tuple(py::kw_only(), py::arg("encoder") = d.encoder, py::arg("predictor") = d.predictor - 1,
                           py::arg("k_history_size") = d.k_history_size, py::arg("frame_size") = d.frame_size,
                           py::arg("stereo") = d.stereo == TOLVO_STEREO_MID_AVE, py::arg("threads") = 1);
}

// ---- coding ------------------------------------------------------------------

// One call at a time: a call while another thread's runs (with the GIL
// released) is refused, as io's buffered files refuse reentrant calls.
class Exclusive {
protected:
    struct Busy {
        explicit Busy(Exclusive* o) : owner(o) {
            if (owner->busy_) throw std::runtime_error("a tolvo reader or writer used by two threads at once");
            owner->busy_ = true;
        }
        ~Busy() { owner->busy_ = false; }
        Exclusive* owner;
    };

private:
    bool busy_ = false;
};

// PCM data in, the .tvo image out to a sink, a piece at a time.
class Encoder : Exclusive {
public:
    Encoder(const Coding& coding, uint64_t pcm_bytes) : e_(tolvo_encoder_create()), out_(kChunk) {
        if (!e_) fail(TOLVO_ERROR_MEMORY);
        check(tolvo_encoder_begin(e_.get(), &coding.settings, pcm_bytes, coding.flags));
    }

    // Codes an array, handing the image to sink(pointer, size) as it comes;
    // `end` says it is the last.
    template <class Sink>
    void code(const py::handle& data, bool end, Sink&& sink) {
        Busy busy(this);
        py::array pcm = pcm_array(data);
        auto bytes = static_cast<size_t>(pcm.nbytes());
        check_length(taken_ + bytes);
        taken_ += bytes;
        py::gil_scoped_release release;
        run(pcm.data(), bytes, end, sink);
    }

    // Ends the image (the unknown-length mode) and gives its final header.
    template <class Sink>
    py::bytes finish(Sink&& sink) {
        Busy busy(this);
        unsigned char header[TOLVO_HEADER_BYTES];
        {
            py::gil_scoped_release release;
            run(nullptr, 0, true, sink);
            check(tolvo_encoder_header(e_.get(), header));
        }
        return py::bytes(reinterpret_cast<const char*>(header), sizeof header);
    }

    uint64_t frames() const { return taken_ / kFrameBytes; }

private:
    template <class Sink>
    void run(const void* pcm, size_t bytes, bool end, Sink& sink) {
        static const unsigned char nothing = 0;
        tolvo_in_buffer in{pcm ? pcm : &nothing, bytes, 0};
        for (;;) {
            tolvo_out_buffer out{out_.data(), out_.size(), 0};
            tolvo_status st = check(tolvo_encoder_compress(e_.get(), &out, &in, end));
            if (out.pos > 0) sink(out_.data(), out.pos);
            if (st == TOLVO_END || (st == TOLVO_NEED_INPUT && !end)) return;
        }
    }

    struct Free {
        void operator()(tolvo_encoder* e) const { tolvo_encoder_free(e); }
    };
    std::unique_ptr<tolvo_encoder, Free> e_;
    std::vector<unsigned char> out_;
    uint64_t taken_ = 0;
};

// A Python callable sink(bytes), called with the GIL held.
auto python_sink(const py::object& sink) {
    return [&sink](const unsigned char* p, size_t n) {
        py::gil_scoped_acquire hold;
        sink(py::bytes(reinterpret_cast<const char*>(p), n));
    };
}

uint64_t frames_of(uint32_t pcm_bytes) { return (uint64_t{pcm_bytes} + kFrameBytes - 1) / kFrameBytes; }

py::dict header_dict(const tolvo_header_info& h) {
    py::dict d;
    d["frames"] = frames_of(h.pcm_bytes);
    d["pcm_bytes"] = h.pcm_bytes;
    d["encoder"] = h.settings.encoder;
    d["predictor"] = h.settings.predictor - 1;
    d["k_history_size"] = h.settings.k_history_size;
    d["frame_size"] = h.settings.frame_size;
    d["stereo"] = h.settings.stereo == TOLVO_STEREO_MID_AVE;
    d["header_version"] = h.header_version;
    return d;
}

// A .tvo image in, PCM data out in arrays of frames: from memory, or from
// a Python callable source(n) that gives up to n more bytes (b"" at the end).
class Decoder : Exclusive {
public:
    Decoder(const unsigned char* image, size_t size, long long threads)
        : flags_(thread_flags(threads)), data_(image), have_(size), at_end_(true), size_(static_cast<int64_t>(size)) {
        begin();
    }
    Decoder(py::object source, int64_t size, long long threads)
        : flags_(thread_flags(threads)), source_(std::move(source)), buffer_(kChunk), size_(size) {
        data_ = buffer_.data();
        while (have_ < TOLVO_HEADER_BYTES && !at_end_) fill();
        begin();
    }

    const tolvo_header_info& header() const { return header_; }
    uint64_t frames() const { return frames_; }
    uint64_t position() const { return position_; }

    // Up to `count` frames from the current position (all that remain with
    // a negative count); fewer only at the end. A stream error stays: every
    // later read raises it again.
    py::array_t<int16_t> read(long long count) {
        Busy busy(this);
        if (failed_) throw *failed_;
        uint64_t left = frames_ - position_;
        uint64_t n = count < 0 ? left : std::min<uint64_t>(left, static_cast<uint64_t>(count));
        try {
            // At least 4 bits a pair: each of its two codes has a sign bit and
            // the bit that ends its unary part. A stream shorter than that
            // cannot hold the length its header claims, so no array is made
            // for it; it is decoded into scratch, for the library's own error.
            uint64_t stream = size_ > TOLVO_HEADER_BYTES ? size_ - TOLVO_HEADER_BYTES : 0;
            if (position_ == 0 && n > 0 && size_ >= 0 && stream < frames_ / 2) {
                py::gil_scoped_release release;
                std::vector<unsigned char> scratch(1 << 16);
                while (!decode_into(scratch.data(), scratch.size(), false)) {
                }
                fail(TOLVO_ERROR_TRUNCATED);  // not reached: the stream is too short
            }
            py::array_t<int16_t> frames(std::vector<py::ssize_t>{static_cast<py::ssize_t>(n), 2});
            auto* dst = reinterpret_cast<unsigned char*>(frames.mutable_data());
            {
                py::gil_scoped_release release;
                decode_into(dst, n * kFrameBytes, position_ + n == frames_);
            }
            position_ += n;
            return frames;
        } catch (const StatusError& e) {
            failed_ = std::make_unique<StatusError>(e);
            throw;
        }
    }

private:
    void begin() {
        d_.reset(tolvo_decoder_create());
        if (!d_) fail(TOLVO_ERROR_MEMORY);
        check(tolvo_decoder_begin(d_.get(), flags_));
        tolvo_status st = tolvo_read_header(data_, have_, &header_);
        if (TOLVO_IS_ERROR(st)) fail(st, header_.bad_field);
        frames_ = frames_of(header_.pcm_bytes);
    }

    // More of the source after what the buffer holds.
    void fill() {
        std::memmove(buffer_.data(), buffer_.data() + pos_, have_ - pos_);
        have_ -= pos_;
        pos_ = 0;
        py::gil_scoped_acquire hold;
        py::object got = source_(buffer_.size() - have_);
        char* p;
        Py_ssize_t n;
        if (PyBytes_AsStringAndSize(got.ptr(), &p, &n) != 0) throw py::error_already_set();
        if (static_cast<size_t>(n) > buffer_.size() - have_) throw py::value_error("the source gave more than asked");
        std::memcpy(buffer_.data() + have_, p, static_cast<size_t>(n));
        have_ += static_cast<size_t>(n);
        at_end_ = n == 0;
    }

    // Fills dst; with `last`, on to the end of the stream, which the
    // decoder confirms once it has read the closing word. True at the end;
    // a last pair the data only partly covers is completed with the zeros
    // it was coded with.
    bool decode_into(unsigned char* dst, size_t bytes, bool last) {
        tolvo_out_buffer out{dst, bytes, 0};
        for (;;) {
            tolvo_in_buffer in{data_, have_, pos_};
            tolvo_status st = check(tolvo_decoder_decompress(d_.get(), &out, &in, at_end_));
            pos_ = in.pos;
            if (st == TOLVO_END) {
                std::memset(dst + out.pos, 0, bytes - out.pos);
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

    struct Free {
        void operator()(tolvo_decoder* d) const { tolvo_decoder_free(d); }
    };
    std::unique_ptr<tolvo_decoder, Free> d_;
    unsigned flags_;
    py::object source_;
    std::vector<unsigned char> buffer_;
    const unsigned char* data_ = nullptr;
    size_t have_ = 0, pos_ = 0;
    bool at_end_ = false;
    int64_t size_;  // of the whole image, or -1 when not known
    std::unique_ptr<StatusError> failed_;
    tolvo_header_info header_{};
    uint64_t frames_ = 0, position_ = 0;
};

// A bytes-like object's bytes, held for the call.
struct View {
    explicit View(const py::buffer& b) {
        if (PyObject_GetBuffer(b.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    }
    View(const View&) = delete;
    View& operator=(const View&) = delete;
    ~View() { PyBuffer_Release(&view); }
    const unsigned char* data() const { return static_cast<const unsigned char*>(view.buf); }
    size_t size() const { return static_cast<size_t>(view.len); }
    Py_buffer view;
};

py::bytes compress(const py::handle& data, long long encoder, long long predictor, long long k_history_size,
                   long long frame_size, bool stereo, long long threads) {
    Coding coding = make_coding(encoder, predictor, k_history_size, frame_size, stereo, threads);
    py::array pcm = pcm_array(data);
    check_length(static_cast<uint64_t>(pcm.nbytes()));
    Encoder e(coding, static_cast<uint64_t>(pcm.nbytes()));
    std::string image;
    image.reserve(static_cast<size_t>(pcm.nbytes()) / 2 + 4096);
    e.code(pcm, true, [&](const unsigned char* p, size_t n) { image.append(reinterpret_cast<const char*>(p), n); });
    return py::bytes(image);
}

}  // namespace

PYBIND11_MODULE(_tolvo, m) {
    m.doc() = "The compiled half of the tolvo package: coding only. Use the package.";

    for (size_t i = 0; i < std::size(kErrors); ++i) {
        py::exception<StatusError> cls(m, kErrors[i].name, i == 0 ? PyExc_Exception : error_classes[0].ptr());
        cls.attr("__module__") = "tolvo";
        cls.attr("__doc__") = kErrors[i].doc;
        cls.attr("code") = static_cast<int>(kErrors[i].status);
        cls.attr("field") = py::none();
        error_classes[i] = cls.release();
    }
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const StatusError& e) {
            raise_status(e);
        }
    });

    std::apply([&](auto... coding) {
        m.def("compress", &compress, py::arg("data"), coding...);
        py::class_<Encoder>(m, "_Encoder")
            .def(py::init([](long long e, long long p, long long k, long long f, bool s, long long t) {
                     return Encoder(make_coding(e, p, k, f, s, t), TOLVO_UNKNOWN_LENGTH);
                 }),
                 coding...)
            .def("write", [](Encoder& e, const py::handle& data, const py::object& sink) {
                e.code(data, false, python_sink(sink));
            })
            .def("finish", [](Encoder& e, const py::object& sink) { return e.finish(python_sink(sink)); })
            .def_property_readonly("frames", &Encoder::frames);
    }, coding_args());

    m.def("decompress", [](const py::buffer& image, long long threads) {
        View view(image);
        return Decoder(view.data(), view.size(), threads).read(-1);
    }, py::arg("data"), py::kw_only(), py::arg("threads") = 1);
    m.def("read_header", [](const py::buffer& image) {
        View view(image);
        tolvo_header_info header{};
        tolvo_status st = tolvo_read_header(view.data(), view.size(), &header);
        if (TOLVO_IS_ERROR(st)) fail(st, header.bad_field);
        return header_dict(header);
    });
    m.def("status_string", [](int code) { return tolvo_status_string(static_cast<tolvo_status>(code)); },
          py::arg("code"));
    m.attr("library_version") = tolvo_version_string();

    py::class_<Decoder>(m, "_Decoder")
        .def(py::init<py::object, int64_t, long long>(), py::arg("source"), py::arg("size"), py::kw_only(),
             py::arg("threads") = 1)
        .def("read", &Decoder::read, py::arg("frames") = -1)
        .def_property_readonly("frames", &Decoder::frames)
        .def_property_readonly("position", &Decoder::position)
        .def_property_readonly("header", [](const Decoder& d) { return header_dict(d.header()); });
}
