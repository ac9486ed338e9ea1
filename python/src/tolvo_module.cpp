// tolvo._tolvo: the coding half of the tolvo package over <tolvo/tolvo.h>
// alone, arrays and bytes in and out (files are the Python half's). pybind11
// frees encoders and decoders on every error path and turns statuses into the
// exceptions registered here, in one translator. Coding releases the GIL.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <tolvo/tolvo.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

constexpr size_t kFrameBytes = 4;
constexpr size_t kChunk = 1 << 20;  // the pieces of an image handed over at a time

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

// The first is the base of the others, and the class of any other status.
constexpr struct {
    tolvo_status status;
    const char* name;
    const char* doc;
} kErrors[] = {
    {TOLVO_ERROR_PARAMETER, "Error",
     "A .tvo stream or header the library refuses; str() is the library's text.\n\nAttributes\n----------\n"
     "code : int\n    The library's status.\nfield : str or None\n    The header field out of range."},
    {TOLVO_ERROR_NOT_TVO, "NotTvoError", "The data does not start with \"TLVO\"."},
    {TOLVO_ERROR_HEADER, "HeaderError", "A header field out of range; field names it."},
    {TOLVO_ERROR_CORRUPT, "CorruptError", "The stream decodes to values no encoder writes."},
    {TOLVO_ERROR_TRUNCATED, "TruncatedError", "The stream ends before its last sample."},
};
py::handle error_classes[std::size(kErrors)];  // held for the life of the process
const char* const kFields[] = {nullptr, "encoder", "predictor", "k_history_size", "frame_size", "stereo"};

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
    const char* field = static_cast<size_t>(e.field) < std::size(kFields) ? kFields[e.field] : nullptr;
    exc.attr("field") = field ? py::object(py::str(field)) : py::object(py::none());
    PyErr_SetObject(cls.ptr(), exc.ptr());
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
        throw py::value_error("data must have the shape (frames, 2), not " + std::string(py::str(array.attr("shape"))));
    }
    static py::handle contiguous = py::object(py::module_::import("numpy").attr("ascontiguousarray")).release();
    return py::reinterpret_steal<py::array>(contiguous(array, "<i2").release());
}

long long in_range(const char* name, long long value, long long low, long long high) {
    if (value >= low && value <= high) return value;
    throw py::value_error(std::string(name) + " must be " + std::to_string(low) + " to " + std::to_string(high) +
                          ", not " + std::to_string(value));
}

unsigned thread_flags(long long threads) {
    return in_range("threads", threads, 1, 2) == 2 ? TOLVO_FLAG_TWO_THREADS : 0;
}

// One call at a time: a call while another thread's runs (with the GIL
// released) is refused, as io's buffered files refuse reentrant calls.
struct Busy {
    explicit Busy(bool& flag) : flag(flag) {
        if (flag) throw std::runtime_error("a tolvo reader or writer used by two threads at once");
        flag = true;
    }
    ~Busy() { flag = false; }
    bool& flag;
};

// PCM data in, the .tvo image out to a Python callable sink(bytes) as it
// comes. The length is not known ahead: finish gives the final header.
class Encoder {
public:
    Encoder(long long encoder, long long predictor, long long k_history_size, long long frame_size, bool stereo,
            long long threads)
        : out_(kChunk) {
        tolvo_settings s;
        tolvo_default_settings(&s);
        s.encoder = static_cast<int>(in_range("encoder", encoder, 1, 3));
        s.predictor = static_cast<int>(in_range("predictor", predictor, 0, 5)) + 1;  // the library counts from 1
        s.k_history_size = static_cast<uint32_t>(in_range("k_history_size", k_history_size, 1, 256));
        s.frame_size = static_cast<uint32_t>(in_range("frame_size", frame_size, 64, INT32_MAX));
        s.stereo = stereo ? TOLVO_STEREO_MID_AVE : TOLVO_STEREO_NONE;
        unsigned flags = thread_flags(threads);
        check(e_ ? tolvo_encoder_begin(e_.get(), &s, TOLVO_UNKNOWN_LENGTH, flags) : TOLVO_ERROR_MEMORY);
    }

    void write(const py::handle& data, const py::object& sink) {
        Busy busy(busy_);
        py::array pcm = pcm_array(data);
        auto bytes = static_cast<size_t>(pcm.nbytes());
        if (taken_ + bytes > UINT32_MAX) throw py::value_error("a .tvo file holds at most 2**32 - 1 bytes of PCM data");
        taken_ += bytes;
        run(pcm.data(), bytes, false, sink);
    }

    py::bytes finish(const py::object& sink) {
        Busy busy(busy_);
        run(nullptr, 0, true, sink);
        unsigned char header[TOLVO_HEADER_BYTES];
        check(tolvo_encoder_header(e_.get(), header));
        return py::bytes(reinterpret_cast<const char*>(header), sizeof header);
    }

    uint64_t frames() const { return taken_ / kFrameBytes; }
    void close() {  // the library's thread is joined now, not when collected
        Busy busy(busy_);
        e_.reset();
    }

private:
    // Codes with the GIL released, taken again for the sink.
    void run(const void* pcm, size_t bytes, bool end, const py::object& sink) {
        py::gil_scoped_release release;
        static const unsigned char nothing = 0;
        tolvo_in_buffer in{pcm ? pcm : &nothing, bytes, 0};
        for (;;) {
            tolvo_out_buffer out{out_.data(), out_.size(), 0};
            tolvo_status st = check(tolvo_encoder_compress(e_.get(), &out, &in, end));
            if (out.pos > 0) {
                py::gil_scoped_acquire hold;
                sink(py::bytes(reinterpret_cast<const char*>(out_.data()), out.pos));
            }
            if (st == TOLVO_END || (st == TOLVO_NEED_INPUT && !end)) return;
        }
    }

    std::unique_ptr<tolvo_encoder, decltype(&tolvo_encoder_free)> e_{tolvo_encoder_create(), tolvo_encoder_free};
    std::vector<unsigned char> out_;
    uint64_t taken_ = 0;
    bool busy_ = false;
};

// A .tvo image of `size` bytes (-1: not known) in, arrays of frames out,
// from a Python callable source(n) that gives up to n more bytes (b"" at
// the end). The header is read first, alone.
class Decoder {
public:
    Decoder(py::object source, int64_t size, long long threads)
        : flags_(thread_flags(threads)), source_(std::move(source)), buffer_(kChunk), size_(size) {
        while (have_ < TOLVO_HEADER_BYTES && !at_end_) fill(TOLVO_HEADER_BYTES - have_);
        check(d_ ? tolvo_decoder_begin(d_.get(), flags_) : TOLVO_ERROR_MEMORY);
        tolvo_status st = tolvo_read_header(buffer_.data(), have_, &header_);
        if (TOLVO_IS_ERROR(st)) fail(st, header_.bad_field);
        frames_ = (uint64_t{header_.pcm_bytes} + kFrameBytes - 1) / kFrameBytes;  // a last pair may be partly covered
    }

    // The fields of tolvo.Info, in its order.
    py::tuple header() const {
        const tolvo_settings& s = header_.settings;
        return py::make_tuple(frames_, header_.pcm_bytes, s.encoder, s.predictor - 1, s.k_history_size, s.frame_size,
                              s.stereo == TOLVO_STEREO_MID_AVE, header_.header_version);
    }
    uint64_t frames() const { return frames_; }
    uint64_t position() const { return position_; }
    void close() {
        Busy busy(busy_);
        d_.reset();
        source_ = py::none();
    }

    // Up to `count` frames on (all that remain when negative); fewer only
    // at the end. A stream error stays: every later read raises it again.
    py::array_t<int16_t> read(long long count) {
        Busy busy(busy_);
        if (failed_) throw *failed_;
        uint64_t left = frames_ - position_;
        uint64_t n = count < 0 ? left : std::min<uint64_t>(left, static_cast<uint64_t>(count));
        try {
            // At least 4 bits a pair (a sign and an end of unary part for each
            // value): a shorter stream cannot hold the length its header claims.
            // No array is made for it; it is decoded into scratch for the
            // library's own error.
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
    // Up to `want` more bytes of the source after what the buffer holds.
    void fill(size_t want) {
        std::memmove(buffer_.data(), buffer_.data() + pos_, have_ - pos_);
        have_ -= pos_;
        pos_ = 0;
        py::gil_scoped_acquire hold;
        py::object got = source_(want);
        char* p;
        Py_ssize_t n;
        if (PyBytes_AsStringAndSize(got.ptr(), &p, &n) != 0) throw py::error_already_set();
        if (static_cast<size_t>(n) > want) throw py::value_error("the source gave more than asked");
        std::memcpy(buffer_.data() + have_, p, static_cast<size_t>(n));
        have_ += static_cast<size_t>(n);
        at_end_ = n == 0;
    }

    // Fills dst; with `last`, on to the end of the stream, which the decoder
    // confirms once it has read the closing word. True at the end, where a
    // last pair the data only partly covers gets the zeros it was coded with.
    bool decode_into(unsigned char* dst, size_t bytes, bool last) {
        tolvo_out_buffer out{dst, bytes, 0};
        for (;;) {
            tolvo_in_buffer in{buffer_.data(), have_, pos_};
            tolvo_status st = check(tolvo_decoder_decompress(d_.get(), &out, &in, at_end_));
            pos_ = in.pos;
            if (st == TOLVO_END) {
                std::memset(dst + out.pos, 0, bytes - out.pos);
                return true;
            }
            if (st == TOLVO_NEED_INPUT) {
                if (at_end_) fail(TOLVO_ERROR_TRUNCATED);  // the library says so itself
                fill(buffer_.size() - have_);
            } else if (out.pos == out.size) {
                if (!last) return false;
                fail(TOLVO_ERROR_CORRUPT);  // more samples than the header's length
            }
        }
    }

    std::unique_ptr<tolvo_decoder, decltype(&tolvo_decoder_free)> d_{tolvo_decoder_create(), tolvo_decoder_free};
    unsigned flags_;
    py::object source_;
    std::vector<unsigned char> buffer_;
    size_t have_ = 0, pos_ = 0;
    bool at_end_ = false, busy_ = false;
    int64_t size_;  // of the whole image, -1 when not known
    std::unique_ptr<StatusError> failed_;
    tolvo_header_info header_{};
    uint64_t frames_ = 0, position_ = 0;
};

}  // namespace

PYBIND11_MODULE(_tolvo, m) {
    m.doc() = "The compiled half of the tolvo package: coding only. Use the package.";
    for (size_t i = 0; i < std::size(kErrors); ++i) {
        py::exception<StatusError> cls(m, kErrors[i].name, i == 0 ? PyExc_Exception : error_classes[0]);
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

    tolvo_settings d;
    tolvo_default_settings(&d);
    py::class_<Encoder>(m, "_Encoder")
        .def(py::init<long long, long long, long long, long long, bool, long long>(), py::kw_only(),
             "encoder"_a = d.encoder, "predictor"_a = d.predictor - 1, "k_history_size"_a = d.k_history_size,
             "frame_size"_a = d.frame_size, "stereo"_a = d.stereo == TOLVO_STEREO_MID_AVE, "threads"_a = 1)
        .def("write", &Encoder::write, "data"_a, "sink"_a)
        .def("finish", &Encoder::finish, "sink"_a)
        .def("close", &Encoder::close)
        .def_property_readonly("frames", &Encoder::frames);
    py::class_<Decoder>(m, "_Decoder")
        .def(py::init<py::object, int64_t, long long>(), "source"_a, "size"_a, py::kw_only(), "threads"_a = 1)
        .def("read", &Decoder::read, "frames"_a = -1)
        .def("close", &Decoder::close)
        .def_property_readonly("frames", &Decoder::frames)
        .def_property_readonly("position", &Decoder::position)
        .def_property_readonly("header", &Decoder::header);

    m.def("status_string", [](int code) { return tolvo_status_string(static_cast<tolvo_status>(code)); });
    m.attr("library_version") = tolvo_version_string();
}
