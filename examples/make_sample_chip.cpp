// Writes the bundled sample: a synthetic 128 x 128 KAVRO target chip. Speckle-like clutter
// (Rayleigh-distributed magnitudes), a darker radar shadow and a bright vehicle-sized target
// with a few strong point scatterers. Synthetic data only, fixed seed, no sensor involved.
//
//   make_sample_chip examples/sample_chip.kavro
#include "random/splitmix64.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int side = 128;
constexpr int header_length = 512;

using kavro::SplitMix64; // the same sequence on every platform

double rayleigh(SplitMix64& random, double sigma)
{
    return sigma * std::sqrt(-2.0 * std::log(random.uniform()));
}

std::string header_text()
{
    std::string text = "ValcrinHeaderLength= " + std::to_string(header_length) +
                       "\n"
                       "native_header_length= 0\n"
                       "FileKind= target chip\n"
                       "Sensor= synthetic X-band SAR (simulated)\n"
                       "NumberOfColumns= 128\n"
                       "NumberOfRows= 128\n"
                       "RadarMode= 2\n"
                       "SampleFormat= IEEE-754 float32 magnitude, most significant byte first\n"
                       "PixelSpacingRange= 0.30\n"
                       "PixelSpacingAzimuth= 0.30\n"
                       "DepressionAngle= 17.0\n"
                       "TargetAspect= 35.0\n"
                       "TargetClass= synthetic vehicle\n"
                       "Comment= made by make_sample_chip, fixed seed, no real data\n";
    text.resize(header_length - 1, ' ');
    text += '\n';
    return text;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fputs("usage: make_sample_chip OUTPUT\n", stderr);
        return 2;
    }
    SplitMix64 random{20261222};
    std::vector<float> samples(side * side);
    const double angle = 35.0 * 3.14159265358979 / 180.0;
    for (int row = 0; row < side; ++row) {
        for (int column = 0; column < side; ++column) {
            // Target frame: centre of the chip, rotated by the aspect angle.
            const double x = column - 63.5;
            const double y = row - 63.5;
            const double along = x * std::cos(angle) + y * std::sin(angle);
            const double across = -x * std::sin(angle) + y * std::cos(angle);
            double sigma = 1.0;
            if (std::fabs(along) < 14.0 && std::fabs(across) < 6.0) {
                sigma = 9.0; // the body of the target
            } else if (across > 6.0 && across < 22.0 && std::fabs(along) < 14.0) {
                sigma = 0.25; // shadow cast away from the radar
            }
            samples[row * side + column] = static_cast<float>(rayleigh(random, sigma));
        }
    }
    const int scatterers[][2] = {{52, 58}, {60, 70}, {71, 61}, {66, 76}, {57, 50}};
    for (const auto& point : scatterers) {
        samples[point[0] * side + point[1]] = static_cast<float>(120.0 + 40.0 * random.uniform());
    }

    std::FILE* out = std::fopen(argv[1], "wb");
    if (out == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    const std::string header = header_text();
    bool ok = std::fwrite(header.data(), 1, header.size(), out) == header.size();
    for (const float s : samples) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &s, 4);
        const unsigned char bytes[4] = {
            static_cast<unsigned char>(bits >> 24), static_cast<unsigned char>(bits >> 16),
            static_cast<unsigned char>(bits >> 8), static_cast<unsigned char>(bits)};
        ok = ok && std::fwrite(bytes, 1, 4, out) == 4;
    }
    ok = (std::fclose(out) == 0) && ok;
    if (!ok) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
