// The statistical tests of FIPS 140-2 (monobit, poker, runs, long run) on
// generated keys, each over blocks of 20,000 bits.
#include <gtest/gtest.h>

#include <array>
#include <random>

#include "run_tool.h"

namespace
{

constexpr size_t block_bytes = 2500;

struct block_verdict {
	bool monobit, poker, runs, long_run;
	bool passed() const { return monobit && poker && runs && long_run; }
};

int bit_at(const unsigned char *block, size_t i)
{
	return block[i / 8] >> (7 - i % 8) & 1;
}

block_verdict test_block(const unsigned char *block)
{
	block_verdict v {};

	int ones = 0;
	std::array<int, 16> nibbles {};
	for (size_t i = 0; i < block_bytes; i++) {
		ones += __builtin_popcount(block[i]);
		nibbles[block[i] >> 4]++;
		nibbles[block[i] & 15]++;
	}
	v.monobit = ones > 9725 && ones < 10275;

	double squares = 0;
	for (int f : nibbles)
		squares += static_cast<double>(f) * f;
	double x = 16.0 / 5000 * squares - 5000;
	v.poker = x > 2.16 && x < 46.17;

	// runs[bit][length], lengths of 6 and more counted together at 6.
	std::array<std::array<int, 7>, 2> runs {};
	int longest = 0, length = 0;
	for (size_t i = 0; i < block_bytes * 8; i++) {
		length++;
		bool run_ends =
		    i + 1 == block_bytes * 8 || bit_at(block, i + 1) != bit_at(block, i);
		if (run_ends) {
			runs[bit_at(block, i)][std::min(length, 6)]++;
			longest = std::max(longest, length);
			length = 0;
		}
	}
	const int low[7] = {0, 2315, 1114, 527, 240, 103, 103};
	const int high[7] = {0, 2685, 1386, 723, 384, 209, 209};
	v.runs = true;
	for (int bit = 0; bit < 2; bit++)
		for (int n = 1; n <= 6; n++)
			v.runs &= runs[bit][n] >= low[n] && runs[bit][n] <= high[n];
	v.long_run = longest < 26;
	return v;
}

// Blocks of data that fail at least one test.
size_t failing_blocks(const std::string &data)
{
	size_t failed = 0;
	for (size_t at = 0; at + block_bytes <= data.size(); at += block_bytes)
		failed +=
		    !test_block(reinterpret_cast<const unsigned char *>(data.data() + at)).passed();
	return failed;
}

// A true random source fails about 8 blocks in 10,000 (measured on 400,000
// blocks of /dev/urandom); more than 12 failures in 1,000 blocks would happen
// by chance far less often than once in a million runs.
constexpr size_t blocks = 1000;
constexpr size_t allowed_failures = 12;

TEST(fips_140_2, known_bad_data_fails)
{
	EXPECT_EQ(failing_blocks(std::string(block_bytes * 10, '\0')), 10u);
	// Balanced bits but every run of length 1.
	EXPECT_EQ(failing_blocks(std::string(block_bytes * 10, '\x55')), 10u);
	// Each bit set with probability 0.53.
	std::mt19937_64 engine(1);
	std::bernoulli_distribution biased(0.53);
	std::string data(block_bytes * 10, '\0');
	for (auto &c : data)
		for (int b = 0; b < 8; b++)
			c = static_cast<char>(c << 1 | biased(engine));
	EXPECT_GT(failing_blocks(data), 8u);
	// A long run of ones in otherwise good data.
	std::mt19937 good(2);
	std::string long_run(block_bytes, '\0');
	for (auto &c : long_run)
		c = static_cast<char>(good());
	ASSERT_TRUE(test_block(reinterpret_cast<const unsigned char *>(long_run.data())).passed());
	long_run.replace(100, 4, "\xff\xff\xff\xff");
	EXPECT_FALSE(test_block(reinterpret_cast<const unsigned char *>(long_run.data())).long_run);
}

TEST(fips_140_2, generated_key_passes)
{
	std::string pattern = scratch_pattern("yrk_keygen_fips");
	ASSERT_NE(mkdtemp(pattern.data()), nullptr);
	std::string dir = pattern;
	std::string bits = std::to_string(blocks * block_bytes * 8);
	tool_result r = run_tool(dir, {"-o", "k.bin", "-l", bits});
	std::string file = read_file(dir + "/k.bin");
	unlink((dir + "/k.bin").c_str());
	rmdir(dir.c_str());
	ASSERT_EQ(r.status, 0) << r.err;

	std::string header = bits + ":";
	ASSERT_EQ(file.size(), header.size() + blocks * block_bytes);
	ASSERT_EQ(file.substr(0, header.size()), header);
	EXPECT_LE(failing_blocks(file.substr(header.size())), allowed_failures);
}

} // namespace
