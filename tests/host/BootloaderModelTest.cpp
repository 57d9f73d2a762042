// The simulated bootloader where the controller contract leaves the choice
// to the controller: bytes of a frame whose rest never came, bytes that
// arrive while a frame is being checked, and the start of a new firmware
// whose last verdict nobody reads.

#include "UpdateFixture.h"

namespace {

constexpr UINT8  kBootloader = 0x26;

TouchSim::HOST_CONFIG
InBootloader (UINT32 PartialFrameTimeoutMs)
{
  TouchSim::HOST_CONFIG  Config;
  Config.Device.Mode                  = TouchSim::ControllerMode::Bootloader;
  Config.Device.PartialFrameTimeoutMs = PartialFrameTimeoutMs;
  return Config;
}

}  // namespace

class BootloaderModelTest : public UpdateFixture {
protected:
  /// Unlocks the bootloader, as a run before this one did.
  void Unlock ()
  {
    const UINT8  Command[2] = { 0xDC, 0xAA };
    ASSERT_EQ (Status (), 0xC0);
    Write ({ Command[0], Command[1] });
    ASSERT_EQ (Status (), 0x80);
  }

  void Write (const std::vector<UINT8> &Bytes)
  {
    ASSERT_EQ (Machine->Controller.I2cWrite (kBootloader, Bytes.data (), Bytes.size (), Machine->Platform.NowUs ()), EFI_SUCCESS);
  }

  /// The status byte once the bootloader has had time to check.
  UINT8 Status ()
  {
    Machine->Platform.AdvanceUs (100000);
    UINT8  Reply[3] = {};
    EXPECT_EQ (Machine->Controller.I2cRead (kBootloader, Reply, sizeof (Reply), Machine->Platform.NowUs ()), EFI_SUCCESS);
    return Reply[0];
  }

  /// A whole frame as sent: two length bytes, then the data.
  static std::vector<UINT8> Sent (const std::vector<UINT8> &Data)
  {
    std::vector<UINT8>  Frame = { (UINT8)(Data.size () >> 8), (UINT8)(Data.size () & 0xFF) };
    Frame.insert (Frame.end (), Data.begin (), Data.end ());
    return Frame;
  }

  const std::vector<std::vector<UINT8>>  Frames = Firmware (0x21, 0x07, 3, 40);
};

TEST_F (BootloaderModelTest, BytesOfACutFrameAreCompletedByTheNextWriteWhichFailsItsCheck) {
  Boot (InBootloader (0));
  Unlock ();

  const auto  First = Sent (Frames[0]);
  Write (std::vector<UINT8>(First.begin (), First.begin () + 30));   // its rest never comes
  Machine->Platform.AdvanceUs (10000000);

  // The next write's first 12 bytes complete the cut frame; the rest of
  // that write is lost while the bootloader checks.
  Write (First);
  EXPECT_EQ (Status (), 0x03);
  EXPECT_EQ (Status (), 0x80) << "ready for a frame again, holding nothing";

  Write (First);
  EXPECT_EQ (Status (), 0x04);
  EXPECT_EQ (Machine->Controller.FramesAccepted (), 1u);
}

TEST_F (BootloaderModelTest, WithAnIntakeTimeoutBytesOfACutFrameAreDropped) {
  Boot (InBootloader (100));
  Unlock ();

  const auto  First = Sent (Frames[0]);
  Write (std::vector<UINT8>(First.begin (), First.begin () + 30));
  Machine->Platform.AdvanceUs (100000);

  Write (First);
  EXPECT_EQ (Status (), 0x04) << "the leftover was dropped, the frame taken whole";
}

TEST_F (BootloaderModelTest, AFrameInPiecesWithinTheTimeoutIsTakenWhole) {
  Boot (InBootloader (100));
  Unlock ();

  const auto  First = Sent (Frames[0]);
  Write (std::vector<UINT8>(First.begin (), First.begin () + 30));
  Machine->Platform.AdvanceUs (99000);
  Write (std::vector<UINT8>(First.begin () + 30, First.end ()));
  EXPECT_EQ (Status (), 0x04);
}

TEST_F (BootloaderModelTest, ANewFirmwareStartsAfterItsLastFrameWithoutItsVerdictRead) {
  Boot (InBootloader (0));
  Unlock ();

  for (size_t Index = 0; Index < Frames.size (); Index++) {
    Write (Sent (Frames[Index]));
    if (Index + 1 < Frames.size ()) {
      ASSERT_EQ (Status (), 0x04);
      ASSERT_EQ (Status (), 0x80);
    }
  }

  // Nobody reads the last verdict.
  Machine->Platform.AdvanceUs (5000000);
  EXPECT_EQ (Machine->Controller.Mode (), TouchSim::ControllerMode::Application);
  EXPECT_TRUE (Machine->Controller.FirmwareValid ());
  EXPECT_EQ (Machine->Controller.FirmwareVersion (), 0x21);
  EXPECT_EQ (Machine->Controller.FirmwareBuild (), 0x07);
}

// --- The contract's open choices, each as the description sets it -------------

TEST_F (BootloaderModelTest, AHeaderFrameStartsOverAnywhereOrOnlyFirstAfterTheUnlock) {
  for (const auto Header : { TouchSim::HeaderFrame::AnyPoint, TouchSim::HeaderFrame::StartOnly }) {
    auto  Config = InBootloader (0);
    Config.Device.Header = Header;
    Boot (Config);
    Unlock ();

    Write (Sent (Frames[0]));
    ASSERT_EQ (Status (), 0x04) << "the first frame after the unlock";
    ASSERT_EQ (Status (), 0x80);
    Write (Sent (Frames[0]));   // the header frame again, the firmware under way
    EXPECT_EQ (Status (), (Header == TouchSim::HeaderFrame::AnyPoint) ? 0x04 : 0x03);
  }
}

TEST_F (BootloaderModelTest, TheRestOfAWriteThatCompletedAFrameIsDroppedOrKeptAsTheNextFramesStart) {
  for (const auto Rest : { TouchSim::FrameRest::Dropped, TouchSim::FrameRest::NextFrame }) {
    auto  Config = InBootloader (0);
    Config.Device.Rest = Rest;
    Boot (Config);
    Unlock ();

    // Two frames in one write.
    auto  Both   = Sent (Frames[0]);
    auto  Second = Sent (Frames[1]);
    Both.insert (Both.end (), Second.begin (), Second.end ());
    Write (Both);
    ASSERT_EQ (Status (), 0x04);
    if (Rest == TouchSim::FrameRest::NextFrame) {
      EXPECT_EQ (Status (), 0x04) << "the second frame, kept and checked";
      EXPECT_EQ (Machine->Controller.FramesAccepted (), 2u);
    } else {
      EXPECT_EQ (Status (), 0x80) << "the second frame lost";
      EXPECT_EQ (Machine->Controller.FramesAccepted (), 1u);
    }
  }
}

TEST_F (BootloaderModelTest, AZeroPairWhenReadyIsAnEmptyFrameTurnedDownOrIgnored) {
  for (const auto ZeroPair : { TouchSim::ZeroPairWhenReady::EmptyFrame, TouchSim::ZeroPairWhenReady::Ignored }) {
    auto  Config = InBootloader (0);
    Config.Device.ZeroPair = ZeroPair;
    Boot (Config);
    Unlock ();

    Write ({ 0, 0 });
    EXPECT_EQ (Status (), (ZeroPair == TouchSim::ZeroPairWhenReady::EmptyFrame) ? 0x03 : 0x80);
    if (ZeroPair == TouchSim::ZeroPairWhenReady::EmptyFrame) {
      EXPECT_EQ (Status (), 0x80);
    }
  }
}

TEST_F (BootloaderModelTest, AVerdictIsTakenByItsReadOrKeptUntilTheNextFrame) {
  for (const auto Verdict : { TouchSim::VerdictRead::Takes, TouchSim::VerdictRead::Keeps }) {
    auto  Config = InBootloader (0);
    Config.Device.Verdict = Verdict;
    Boot (Config);
    Unlock ();

    Write (Sent (Frames[0]));
    ASSERT_EQ (Status (), 0x04);
    EXPECT_EQ (Status (), (Verdict == TouchSim::VerdictRead::Takes) ? 0x80 : 0x04);
    Write (Sent (Frames[1]));   // taken either way
    EXPECT_EQ (Status (), 0x04);
    EXPECT_EQ (Machine->Controller.FramesAccepted (), 2u);
  }
}

// The new firmware starts restart_ms after the last verdict, read or not,
// on the clock alone.
TEST_F (BootloaderModelTest, TheNewFirmwareStartsRestartMsAfterTheLastVerdict) {
  for (const UINT32 RestartMs : { 0u, 2500u, 5000u }) {
    auto  Config = InBootloader (0);
    Config.Device.RestartMs = RestartMs;
    Boot (Config);
    Unlock ();
    for (size_t Index = 0; Index + 1 < Frames.size (); Index++) {
      Write (Sent (Frames[Index]));
      ASSERT_EQ (Status (), 0x04);
      ASSERT_EQ (Status (), 0x80);
    }

    Write (Sent (Frames.back ()));
    const UINT64  Verdict = Machine->Platform.NowUs () + Machine->Controller.Knobs.FrameCheckUs;
    const UINT64  Start   = Verdict + (UINT64)RestartMs * 1000;
    if (Start > Verdict) {
      Machine->Platform.AdvanceUs (Start - 1 - Machine->Platform.NowUs ());
      EXPECT_EQ (Machine->Controller.Mode (), TouchSim::ControllerMode::Bootloader) << RestartMs << " ms: a microsecond early";
    }

    Machine->Platform.AdvanceUs (Start - Machine->Platform.NowUs ());
    EXPECT_EQ (Machine->Controller.Mode (), TouchSim::ControllerMode::Application) << RestartMs;
  }
}
