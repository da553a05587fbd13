/*
 * Checks that values replace the placeholders in order and are inserted unchanged.
 */
#include "util/format.h"

#include <gtest/gtest.h>

#include <cstdint>

TEST(FormatTest, InsertsValuesInOrder) {
  EXPECT_EQ(util::format("Tamano del archivo: {} bytes\n", uint64_t{18446744073709551615u}),
            "Tamano del archivo: 18446744073709551615 bytes\n");
  // The "{}" inside the inserted text stays, because only the rest of the pattern is searched.
  EXPECT_EQ(util::format("Error al cambiar a la carpeta {}: {}\n", std::string("a{}b"), "x"),
            "Error al cambiar a la carpeta a{}b: x\n");
  EXPECT_EQ(util::format("{}/{}", 1, -2), "1/-2");
  EXPECT_EQ(util::format("sin marcas", 3), "sin marcas");
}
