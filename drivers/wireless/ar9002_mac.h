// AR9002-family descriptor and interrupt-status operations, and the pieces
// of them the AR9003 family reuses: the rate-series words, the transmit
// failure bits of a status word, and the first read of the interrupt cause.
#pragma once

#include "drivers/wireless/ar9xxx_hw.h"

namespace zuvo {

void ar9002_mac_attach(ar9xxx_hw* hw);

// TX flags of set_tx_parameters and set_tx_rate_series.
enum : uint32_t {
  AR9XXX_TXF_NOACK = 0x02,
  AR9XXX_TXF_RTSENA = 0x04,
  AR9XXX_TXF_CTSENA = 0x08,
  AR9XXX_TXF_INTREQ = 0x10,
  AR9XXX_TXF_VEOL = 0x20,
  AR9XXX_TXF_EXT_ONLY = 0x40,
  AR9XXX_TXF_EXT_AND_CTL = 0x80,
  AR9XXX_TXF_VMF = 0x100,
  AR9XXX_TXF_LOWRXCHAIN = 0x400,
  AR9XXX_TXF_LDPC = 0x10000,
};
constexpr uint32_t AR9XXX_TXKEYIX_NONE = 0xffffffff;

// Rate-series flag bits beyond RTS/CTS.
constexpr uint32_t AR9XXX_RATESERIES_2040 = 2;
constexpr uint32_t AR9XXX_RATESERIES_HALFGI = 4;
constexpr uint32_t AR9XXX_RATESERIES_STBC = 8;

// The five descriptor words built from four rate series: tries and
// duration update, rate codes, durations with RTS/CTS bits of series 0-1
// and 2-3, and the per-series width/guard/chain word with the RTS/CTS rate.
struct ar9xxx_series_words {
  uint32_t tries, rates, dur01, dur23, flags;
};
ar9xxx_series_words ar9xxx_build_series_words(const ar9xxx_rate_series series[4],
                                              uint32_t dur_update, uint32_t rtscts_rate);
// ctl0 / ctl11 with its RTS (bit 22) and CTS (bit 31) enables set from `flags`.
uint32_t ar9xxx_apply_rts_cts(uint32_t ctl, uint32_t flags);
// Status and flags from the failure word of a TX status (status1 on the
// AR9002 family, word 3 of a ring entry on the AR9003 family); FIFO and data
// underruns raise the TX trigger level.
void ar9xxx_decode_tx_failures(ar9xxx_hw* hw, uint32_t word, ar9xxx_tx_status* ts);

// First step of reading the interrupt status: the primary cause (only while
// the RTC is on when interrupts are enabled) and the synchronous cause.
// False when interrupts are enabled and neither has anything.
bool ar9xxx_read_interrupt_causes(ar9xxx_hw* hw, uint32_t* isr, uint32_t* sync);
// Last step: reports synchronous faults, pulses the host-interface reset for
// a local timeout and clears the synchronous cause.
void ar9xxx_handle_sync_cause(ar9xxx_hw* hw, uint32_t sync, uint32_t fatal_bits, uint32_t* masked);

}  // namespace zuvo
